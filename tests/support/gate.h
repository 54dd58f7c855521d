// A gate that code on another thread (a test server's handler, a runner stand-in, a worker's
// callback) waits at until the test opens it. Handlers hold it by shared_ptr, captured by
// value: one that wakes after the test's frame has ended still finds it alive, so the test's
// locals never have to outlive what runs on other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace brx::testing {

class Gate {
 public:
  static std::shared_ptr<Gate> Make() { return std::make_shared<Gate>(); }

  // Waits until the gate is open, for at most `limit`; true when it was opened.
  bool Wait(std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    std::unique_lock lk(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lk, limit, [this] { return open_; });
  }

  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // Waits until `n` waiters have reached the gate, for at most `limit`.
  bool WaitArrived(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return arrived_ >= n; });
  }

  int Arrived() const {
    std::lock_guard lk(mu_);
    return arrived_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

}  // namespace brx::testing
