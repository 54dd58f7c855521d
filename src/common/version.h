// The program's version text, set at start-up by main (reported by diagnostics).
#pragma once

#include <string>

namespace brx {

inline constexpr const char* kVersion = "1.3.0";

const std::string& ProgramVersion();  // "dev" until SetProgramVersion
void SetProgramVersion(std::string v);

}  // namespace brx
