#include "daemon/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "common/error.h"

namespace brx::daemon {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    throw Error(std::string("block stop signals: ") + std::strerror(rc));
}

StopSignalWaiter::StopSignalWaiter(std::stop_source stop) : stop_(std::move(stop)) {
  // The waiter must inherit the block, or the wake-up signal of the destructor would kill.
  BlockStopSignals();
  thread_ = std::thread([this] {
    const sigset_t set = stopSignals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (done_.load()) return;
      // The first cancels; a second SIGTERM during the stop must not end the process early.
      if (received_.fetch_add(1) == 0) stop_.request_stop();
    }
  });
}

StopSignalWaiter::~StopSignalWaiter() {
  done_.store(true);
  // A blocked SIGTERM aimed at the waiter wakes its sigwait; it stays pending until then.
  ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace brx::daemon
