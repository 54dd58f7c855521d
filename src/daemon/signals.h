// Stop signals of the daemon process: SIGINT and SIGTERM are blocked in every thread and
// taken by one waiter, which cancels the daemon at the first and absorbs the rest.
#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace brx::daemon {

// Blocks SIGINT and SIGTERM in the calling thread; threads started afterwards inherit the
// mask. Call in main before any thread starts, or a signal may land on a thread that
// would die of it. Children started through exec::RealRunner get a clean mask.
void BlockStopSignals();

// Waits for SIGINT/SIGTERM on a thread of its own: the first requests stop on the given
// source, later ones are absorbed until the waiter is destroyed.
class StopSignalWaiter {
 public:
  explicit StopSignalWaiter(std::stop_source stop);
  ~StopSignalWaiter();
  StopSignalWaiter(const StopSignalWaiter&) = delete;
  StopSignalWaiter& operator=(const StopSignalWaiter&) = delete;

  // Signals taken so far.
  int Received() const { return received_.load(); }

 private:
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace brx::daemon
