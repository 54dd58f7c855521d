// Login failure limiters, memory only (a restart forgets everything): Limiter locks a key
// (user@address, or a device) that fails perMin times within 60 s out for lockFor;
// AccountThrottle makes one account wait longer after each failure in a row, whatever
// addresses they come from, but only for the addresses that failed against it: one with no
// recent failure is always heard, so guessing from many addresses cannot keep the owner out;
// AddressBudget bounds the password checks one address pays for, whatever names it tries,
// and says how the address stands, so sign-ins can be served by who has not failed.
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
#include <utility>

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
// firstWait up to maxWait). The wait holds only the
// addresses that failed against the account within kAddressMemory (an IPv6 address counts
// with its /64): any other address is heard at once, so the owner signing in from a clean
// address is never held by someone else's guesses, while each address of a guesser gets one
// try per kAddressMemory once the account waits. An account with no failure for
// kForgetAfter starts afresh. A success clears only the mark of the address it came from:
// the others guessing the account stay held. Accounts and marks are held by hashes, so neither long nor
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
  // A sign-in from address succeeded: that address is heard again at once.
  void Success(std::string_view account, std::string_view address);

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

// The network an address is counted by: an IPv6 address by its /64 (one host holds them
// all), any other text as it is.
std::string NetworkOf(std::string_view address);

// The password checks one address may have the box pay for, whatever user names it sends:
// a burst of kBurst, then one more every kRefill (an IPv6 address counts with its /64). A
// check about to run takes a unit (so many sign-ins at once cannot overdraw it); a check
// that did not run, or a sign-in that succeeded, gives it back; a failed one keeps it spent.
// The record also says how the address stands, so a queue of sign-ins can serve first the
// addresses that signed in before and have not failed since, then first tries, then tries
// again, and those that failed last: a wrong password or a made-up name alike, for
// kFailMemory or until the address signs in.
class AddressBudget {
 public:
  using Clock = Limiter::Clock;
  using NowFn = Limiter::NowFn;

  static constexpr int kBurst = 10;
  static constexpr std::chrono::seconds kRefill{30};
  // An address that signed in within this long, with no failure since.
  static constexpr std::chrono::hours kKnownFor{24 * 30};
  // An address that asked for a check within this long asks again.
  static constexpr std::chrono::seconds kRetryWithin{60};
  static constexpr std::chrono::hours kFailMemory{1};
  static constexpr size_t kMaxAddresses = 65536;

  // In the order a queue serves them.
  enum class Standing { Known, Clean, Retrying, Failed };

  struct Taken {
    // 0: a unit was taken; otherwise how long until one comes back, rounded up.
    std::chrono::seconds wait{0};
    Standing standing = Standing::Clean;  // as the address stood before this take
  };

  explicit AddressBudget(NowFn now = Clock::now);

  Taken Take(std::string_view address);
  // A taken unit whose check never ran.
  void GiveBack(std::string_view address);
  // The check a unit paid for failed (a wrong password, an unknown name, a wrong code).
  void Failed(std::string_view address);
  // A sign-in that succeeded: its unit comes back, its failures are forgiven and the
  // address counts as known.
  void Succeeded(std::string_view address);
  Standing StandingOf(std::string_view address);

  size_t Size();  // addresses held, for tests and figures

 private:
  struct Entry {
    int units = kBurst;
    Clock::time_point refilled{};  // when the last unit came back (or the entry was made)
    std::optional<Clock::time_point> signedIn, failed, tried;
  };
  static constexpr size_t kFirstSweepAt = 1024;

  Entry* find(std::string_view address, Clock::time_point now);
  // The address's entry, made when it has none, refilled to now; whether it was made.
  std::pair<Entry*, bool> entryOf(std::string_view address, Clock::time_point now);
  void refill(Entry& e, Clock::time_point now) const;
  Standing standing(const Entry& e, Clock::time_point now) const;
  bool forgotten(const Entry& e, Clock::time_point now) const;
  void prune(Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;  // by network (NetworkOf)
  NowFn now_;
  size_t sweepAt_ = kFirstSweepAt;
};

}  // namespace brx::auth
