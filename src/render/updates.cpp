/*
 * Renders the APT periodic drop-in from the intent's patch mode.
 */
#include "render/updates.h"

#include <fmt/format.h>

namespace brx::render {

std::string AptPeriodic(const store::Intent& in) {
  // The comparison is exact: "Auto", an empty mode or any other text gives "0" to both switches.
  const char* v = in.System.PatchMode == "auto" ? "1" : "0";
  return fmt::format(
      "// Rendered by brx. Do not hand-edit.\n"
      "APT::Periodic::Update-Package-Lists \"{0}\";\n"
      "APT::Periodic::Unattended-Upgrade \"{0}\";\n",
      v);
}

}  // namespace brx::render
