/*
 * Holds the version text and the running build's identity in function-local statics, created on
 * first use; SetProgramBuild replaces the single identity that ProgramBuild returns.
 */
#include "common/version.h"

#include <utility>

namespace brx {

const std::string& ProgramVersion() {
  static const std::string v = kVersion;
  return v;
}

namespace {
BuildIdentity& programBuild() {
  static BuildIdentity id;
  return id;
}
}  // namespace

const BuildIdentity& ProgramBuild() { return programBuild(); }

void SetProgramBuild(BuildIdentity id) { programBuild() = std::move(id); }

std::string BuildText(const BuildIdentity& id) { return "build " + id.commit + (id.modified ? " (modified)" : ""); }

}  // namespace brx
