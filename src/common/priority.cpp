/*
 * Scoped nice-value changes for the calling thread, set through its kernel thread id: a
 * constructor records the old value only when its own setpriority succeeds, and the destructor
 * restores just that recorded value.
 */
#include "common/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace brx {

namespace {

id_t threadID() { return static_cast<id_t>(::syscall(SYS_gettid)); }

std::optional<int> niceOf(id_t tid) {
  // getpriority can legitimately return -1, so errno, cleared first, is the only failure signal.
  errno = 0;
  const int n = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return std::nullopt;
  return n;
}

// Whether a thread of this process may lower its priority and raise it back; tried once,
// on a thread of its own.
bool priorityComesBack() {
  // The probe runs on a throwaway thread, so a lowering that cannot be undone leaves no daemon
  // thread stuck low.
  static const bool yes = [] {
    bool ok = false;
    std::thread([&ok] {
      const id_t tid = threadID();
      const auto own = niceOf(tid);
      ok = own && ::setpriority(PRIO_PROCESS, tid, *own + 1) == 0 && ::setpriority(PRIO_PROCESS, tid, *own) == 0;
    }).join();
    return ok;
  }();
  return yes;
}

}  // namespace

LowerPriority::LowerPriority(int nice) {
  if (!priorityComesBack()) return;
  const id_t tid = threadID();
  const auto own = niceOf(tid);
  // Only a move to a higher nice value is tried; a thread already at or above it records nothing
  // and keeps its priority.
  if (own && *own < nice && ::setpriority(PRIO_PROCESS, tid, nice) == 0) own_ = own;
}

LowerPriority::~LowerPriority() {
  if (own_) (void)::setpriority(PRIO_PROCESS, threadID(), *own_);
}

RaisePriority::RaisePriority(int nice) {
  const id_t tid = threadID();
  const auto own = niceOf(tid);
  if (own && nice < *own && ::setpriority(PRIO_PROCESS, tid, nice) == 0) own_ = own;
}

RaisePriority::~RaisePriority() {
  if (own_) (void)::setpriority(PRIO_PROCESS, threadID(), *own_);
}

}  // namespace brx
