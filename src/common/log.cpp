/*
 * Builds the line sinks components log through: one that drops every line, a wrapper that puts a
 * tag in front, and the time-stamped process log on standard error.
 */
#include "common/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace brx {

LogFn DiscardLog() {
  return [](std::string_view) {};
}

LogFn Tagged(LogFn log, std::string tag) {
  return [log = std::move(log), prefix = "[" + tag + "] "](std::string_view line) {
    std::string s = prefix;
    s += line;
    log(s);
  };
}

void ProcessLog(std::string_view line) { ProcessLog(line, ""); }

void ProcessLog(std::string_view line, std::string_view priority) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string out(priority);
  out += stamp;
  out += " brx ";
  out += line;
  // Only a line without its own trailing newline gets one; the line is built before the lock, so
  // writers wait only for each other's write.
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard lk(mu);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

LogFn ProcessLogFn() {
  return [](std::string_view line) { ProcessLog(line); };
}

}  // namespace brx
