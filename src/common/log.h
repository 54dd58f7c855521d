// Log functions: components get a one-line LogFn, never the process log itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace brx {

using LogFn = std::function<void(std::string_view)>;

// A LogFn that drops every line.
LogFn DiscardLog();

// Wraps log so every line carries "[tag] " in front.
LogFn Tagged(LogFn log, std::string tag);

// The daemon's process log: "2026/12/15 08:00:00 brx <line>" on standard error, one
// writer at a time.
void ProcessLog(std::string_view line);
// The same line led by a journal priority prefix ("<3>"; empty: none).
void ProcessLog(std::string_view line, std::string_view priority);
LogFn ProcessLogFn();

}  // namespace brx
