// The program's version text (brx version, diagnostics, the HTTP client's user agent) and
// the identity of the build that runs.
#pragma once

#include <string>

namespace brx {

inline constexpr const char* kVersion = "1.3.0";

// kVersion as a string, for the replies and texts that carry it.
const std::string& ProgramVersion();

// Which build this is: the commit it was built from ("unknown" when it was built outside a
// git checkout) and whether tracked files differed from that commit.
struct BuildIdentity {
  std::string commit = "unknown";
  bool modified = false;
};

// The program's build, as its start set it; "unknown" in anything else (the tests).
const BuildIdentity& ProgramBuild();
// Called once by the program's start, before any thread.
void SetProgramBuild(BuildIdentity id);
// "build <commit>", followed by " (modified)" for a modified tree.
std::string BuildText(const BuildIdentity& id);

}  // namespace brx
