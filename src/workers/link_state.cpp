/*
 * Turns a network interface's kernel operstate text into a three-valued LinkState and turns a
 * LinkState back into a short word. ReadLinkState checks the name, reads one sysfs file and
 * compares the trimmed text against fixed words.
 */
#include "workers/link_state.h"

#include <array>

#include "common/fsutil.h"
#include "common/strings.h"
#include "render/inputs.h"

namespace brx::workers {

LinkState ReadLinkState(const std::string& sysClassNet, const std::string& iface) {
  // The name becomes part of a path: only an interface's name may.
  if (!render::IsIfaceName(iface)) return LinkState::Unknown;
  const auto text = fs::ReadFile(sysClassNet + "/" + iface + "/operstate");
  if (!text) return LinkState::Unknown;
  // The file ends in a newline, so "up\n" must be trimmed to read as Up.
  const std::string_view state = TrimSpace(*text);
  if (state == "up") return LinkState::Up;
  constexpr auto kDown = std::to_array<std::string_view>({"down", "lowerlayerdown", "notpresent", "dormant"});
  for (auto d : kDown)
    if (state == d) return LinkState::Down;
  return LinkState::Unknown;
}

std::string_view LinkStateText(LinkState s) {
  switch (s) {
    case LinkState::Up: return "up";
    case LinkState::Down: return "down";
    case LinkState::Unknown: break;
  }
  return "unknown";
}

}  // namespace brx::workers
