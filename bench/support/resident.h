// Steps of an in-process benchmark: each one's wall time and how far it grew the process's
// resident set, at its peak (VmHWM after clearing it) and kept once it is done.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace brx::bench {

inline int64_t StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return 0;
}

inline void ResetPeak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "5", 1) != 1) std::perror("clear_refs");
  ::close(fd);
}

// Runs fn and prints its time, its growth above the resident set before it and fn's note.
inline void Step(const std::string& name, const std::function<std::string()>& fn) {
  const int64_t before = StatusKiB("VmRSS:");
  ResetPeak();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string note = fn();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("{:<44} {:8.2f} s   grew {:8.1f} MiB at peak, {:8.1f} MiB kept   {}\n", name, secs,
             static_cast<double>(StatusKiB("VmHWM:") - before) / 1024.0,
             static_cast<double>(StatusKiB("VmRSS:") - before) / 1024.0, note);
  std::fflush(stdout);
}

}  // namespace brx::bench
