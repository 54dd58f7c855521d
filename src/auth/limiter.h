// Login failure limiter: a key (user@address) that fails perMin times within 60 s is locked
// out for lockFor. Memory only; a restart forgets everything.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace brx::auth {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // Keys beyond this many are shed (stale ones first), so failures from a flood of
  // addresses cannot grow the map without bound.
  static constexpr size_t kMaxKeys = 65536;

  Limiter(int perMin, std::chrono::seconds lockFor, NowFn now = Clock::now);

  bool Allowed(const std::string& key);
  void Fail(const std::string& key);
  void Success(const std::string& key);
  // A count above 0 replaces the threshold; 0 or less keeps the last positive one.
  void SetPerMin(int count);

  size_t Size();  // keys held, for tests and figures

 private:
  struct Entry {
    std::deque<Clock::time_point> fails;
    std::optional<Clock::time_point> lockedTo;
  };
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr size_t kFirstSweepAt = 1024;

  void Prune(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  int perMin_;
  std::chrono::seconds lockFor_;
  NowFn now_;
  size_t sweepAt_ = kFirstSweepAt;
};

}  // namespace brx::auth
