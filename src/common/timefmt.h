// UTC time texts: RFC 3339 with whole seconds ("2026-12-15T08:00:00Z") as the store writes
// them, and with microseconds as the log store writes them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brx {

using SysTime = std::chrono::system_clock::time_point;

std::string FormatRFC3339(SysTime t);       // whole seconds, "Z"
std::string FormatRFC3339Micro(SysTime t);  // "2026-12-15T08:00:00.123456Z"
// Accepts "Z" or a numeric offset and an optional fraction.
std::optional<SysTime> ParseRFC3339(std::string_view s);

}  // namespace brx
