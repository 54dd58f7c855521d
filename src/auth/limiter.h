// Login failure limiters, memory only (a restart forgets everything): Limiter locks a key
// (user@address) that fails perMin times within 60 s out for lockFor; AccountThrottle makes
// one account wait longer after each failure in a row, whatever addresses they come from,
// but only for the addresses that failed against it: one with no recent failure is always
// heard, so guessing from many addresses cannot keep the owner out.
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

  bool Allowed(const std::string& key) { return LockedFor(key) == std::chrono::seconds(0); }
  // How long the key stays locked out, rounded up to the second; 0 when it is allowed.
  std::chrono::seconds LockedFor(const std::string& key);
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
// firstWait up to maxWait), and a successful sign-in clears it all. The wait holds only the
// addresses that failed against the account within kAddressMemory (an IPv6 address counts
// with its /64): any other address is heard at once, so the owner signing in from a clean
// address is never held by someone else's guesses, while each address of a guesser gets one
// try per kAddressMemory once the account waits. An account with no failure for
// kForgetAfter starts afresh. Accounts and marks are held by hashes, so neither long nor
// many made-up names or addresses grow it past kMaxAccounts and kMaxMarks small entries.
class AccountThrottle {
 public:
  using Clock = Limiter::Clock;
  using NowFn = Limiter::NowFn;

  static constexpr int kFreeFailures = 10;
  static constexpr std::chrono::seconds kFirstWait{30};
  static constexpr std::chrono::seconds kMaxWait{15 * 60};
  static constexpr std::chrono::seconds kForgetAfter{60 * 60};
  static constexpr size_t kMaxAccounts = 16384;
  static constexpr std::chrono::seconds kAddressMemory{60 * 60};
  static constexpr size_t kMaxMarks = 65536;

  explicit AccountThrottle(NowFn now = Clock::now, std::chrono::seconds firstWait = kFirstWait,
                           std::chrono::seconds maxWait = kMaxWait);

  // How long an attempt on account from address must wait, rounded up to the second: 0
  // unless the account waits out its back-off and address failed against it recently.
  std::chrono::seconds Wait(std::string_view account, std::string_view address);
  bool Allowed(std::string_view account, std::string_view address) { return Wait(account, address) == std::chrono::seconds(0); }
  void Fail(std::string_view account, std::string_view address);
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
  static uint64_t markOf(std::string_view account, std::string_view address);
  bool stale(const Entry& e, Clock::time_point now) const;
  void prune(Clock::time_point now);
  void pruneMarks(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::unordered_map<uint64_t, Clock::time_point> marks_;  // (account, address) -> its last failure
  size_t marksSweepAt_ = kFirstSweepAt;
  NowFn now_;
  std::chrono::seconds firstWait_, maxWait_;
  size_t sweepAt_ = kFirstSweepAt;
};

}  // namespace brx::auth
