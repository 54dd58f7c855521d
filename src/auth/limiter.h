// Login failure limiters, memory only (a restart forgets everything): Limiter locks a key
// (user@address) that fails perMin times within 60 s out for lockFor; AccountThrottle makes
// one account wait longer after each failure in a row, whatever addresses they come from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// Sign-in back-off per account across addresses: the first kFreeFailures failures in a row
// cost nothing, each further one makes the account wait twice as long as the last (from
// firstWait up to maxWait) before the next attempt is heard, and a successful sign-in
// clears it all. An account with no failure for kForgetAfter starts afresh. Accounts are
// held by a hash of their name, so neither long nor many made-up names grow it past
// kMaxAccounts small entries.
class AccountThrottle {
 public:
  using Clock = Limiter::Clock;
  using NowFn = Limiter::NowFn;

  static constexpr int kFreeFailures = 10;
  static constexpr std::chrono::seconds kFirstWait{30};
  static constexpr std::chrono::seconds kMaxWait{15 * 60};
  static constexpr std::chrono::seconds kForgetAfter{60 * 60};
  static constexpr size_t kMaxAccounts = 16384;

  explicit AccountThrottle(NowFn now = Clock::now, std::chrono::seconds firstWait = kFirstWait,
                           std::chrono::seconds maxWait = kMaxWait);

  // False while the account waits out its back-off.
  bool Allowed(std::string_view account);
  void Fail(std::string_view account);
  void Success(std::string_view account);

  size_t Size();  // accounts held, for tests and figures

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last{};
    Clock::time_point waitUntil{};
  };
  static constexpr size_t kFirstSweepAt = 1024;

  static uint64_t keyOf(std::string_view account);
  bool stale(const Entry& e, Clock::time_point now) const;
  void prune(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  NowFn now_;
  std::chrono::seconds firstWait_, maxWait_;
  size_t sweepAt_ = kFirstSweepAt;
};

}  // namespace brx::auth
