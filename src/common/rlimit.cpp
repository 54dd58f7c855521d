#include "common/rlimit.h"

#include <sys/resource.h>

#include <fstream>

namespace brx {

namespace {

uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }

// An unlimited hard limit cannot be the soft limit: setrlimit refuses anything above
// fs.nr_open.
rlim_t NrOpen() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  if (in >> n && n > 0) return static_cast<rlim_t>(n);
  return 1048576;  // the kernel's default
}

}  // namespace

FileLimit CurrentFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  return {FromRlim(rl.rlim_cur), FromRlim(rl.rlim_max)};
}

FileLimit RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return {};
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? NrOpen() : rl.rlim_max;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return CurrentFileLimit();
  rlimit next = rl;
  next.rlim_cur = want;
  ::setrlimit(RLIMIT_NOFILE, &next);
  return CurrentFileLimit();
}

}  // namespace brx
