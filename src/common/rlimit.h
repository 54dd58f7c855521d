// The process's open-file limit. Under the service manager the soft limit starts at 1024,
// well below what the forwarder's sockets, the log files and the netlink reader need at
// once; the daemon raises it to the hard limit at start.
#pragma once

#include <cstdint>

namespace brx {

struct FileLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;  // UINT64_MAX when unlimited
};

// The current RLIMIT_NOFILE values.
FileLimit CurrentFileLimit();

// Raises the soft RLIMIT_NOFILE to the hard limit (capped at what the kernel allows for
// one process, fs.nr_open, when the hard limit is unlimited) and returns the limit in force
// afterwards. Never lowers anything; a refused raise leaves the old limit and is not an error.
FileLimit RaiseFileLimit();

}  // namespace brx
