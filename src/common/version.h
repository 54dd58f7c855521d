// The program's version text (brx version, diagnostics, the HTTP client's user agent).
#pragma once

#include <string>

namespace brx {

inline constexpr const char* kVersion = "1.3.0";

// kVersion as a string, for the replies and texts that carry it.
const std::string& ProgramVersion();

}  // namespace brx
