// Runs one program for a benchmark and measures it: wall time and the child's own peak RSS.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace brx::bench {

// argv with standard output to out: the child's peak RSS (KiB) and seconds; {0, 0} when it
// cannot start. cpuSeconds, when given, receives the child's user + system time, which a
// loaded machine disturbs far less than the wall time.
inline std::pair<int64_t, double> SpawnMeasured(std::vector<std::string> argv, const std::string& out,
                                                double* cpuSeconds = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid;
  const auto t0 = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return {0, 0};
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  if (cpuSeconds)
    *cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {ru.ru_maxrss, s};
}

}  // namespace brx::bench
