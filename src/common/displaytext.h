// Texts in the forms operators already see from the appliance: quoted strings, durations
// such as "4m59s", booleans as "true"/"false".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brx {

// A double-quoted, escaped text ("a\nb" for a line feed; invalid UTF-8 as \x escapes).
std::string Quote(std::string_view s);

// A duration as "72h3m0.5s", "4m59s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

inline const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace brx
