/*
 * Keeps three in-memory throttles for failed sign-ins, each behind its own mutex and reading time
 * through an injected clock function. Limiter counts failures per key in a sliding window and
 * locks the key once the count reaches the per-minute limit. AccountThrottle gives an account a
 * doubling wait that holds back only the networks that failed against it. AddressBudget is a
 * per-network token bucket that also reports how a network stood. Each map is swept only after
 * growing past a moving threshold, and is capped.
 */
#include "auth/limiter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <vector>

namespace brx::auth {

// A non-positive limit falls back to 5 failures.
Limiter::Limiter(int perMin, std::chrono::seconds lockFor, NowFn now)
    : perMin_(perMin > 0 ? perMin : 5), lockFor_(lockFor), now_(std::move(now)) {}

namespace {

std::chrono::seconds secondsUntil(Limiter::Clock::time_point t, Limiter::Clock::time_point now) {
  if (t <= now) return std::chrono::seconds(0);
  // Rounds up, so 1.2 s left reports 2 s; a time already passed reports 0.
  return std::chrono::ceil<std::chrono::seconds>(t - now);
}

bool within(const std::optional<Limiter::Clock::time_point>& t, Limiter::Clock::time_point now,
            Limiter::Clock::duration span) {
  // False for an unset time, and true when t lies less than span before now.
  return t && now - *t < span;
}

}  // namespace

std::string NetworkOf(std::string_view address) {
  in6_addr a6{};
  const std::string text(address);
  // Anything that does not parse as IPv6, IPv4 text included, is its own key. An IPv6 address
  // becomes its first 8 raw bytes, so all addresses of one /64 share a key.
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  return std::string(reinterpret_cast<const char*>(a6.s6_addr), 8);
}

std::chrono::seconds Limiter::LockedFor(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.lockedTo) return std::chrono::seconds(0);
  const auto now = now_();
  // An expired lock drops the whole entry, so its failure count starts over too.
  if (now < *it->second.lockedTo) return secondsUntil(*it->second.lockedTo, now);
  entries_.erase(it);
  return std::chrono::seconds(0);
}

void Limiter::Fail(const std::string& key) {
  std::lock_guard lock(mu_);
  auto now = now_();
  Entry& e = entries_[key];
  while (!e.fails.empty() && e.fails.front() <= now - kWindow) e.fails.pop_front();
  e.fails.push_back(now);
  if (e.fails.size() >= static_cast<size_t>(perMin_)) e.lockedTo = now + lockFor_;
  if (entries_.size() > sweepAt_) Prune(now);
}

void Limiter::Success(const std::string& key) {
  std::lock_guard lock(mu_);
  // Success forgets both the failures and any running lockout of the key.
  entries_.erase(key);
}

void Limiter::SetPerMin(int count) {
  std::lock_guard lock(mu_);
  // Non-positive counts are ignored.
  if (count > 0) perMin_ = count;
}

size_t Limiter::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Drops what no longer matters (no failure in the window, no running lockout); when a flood
// still leaves too many keys, sheds unlocked keys and then the lockouts that end soonest.
// The next sweep waits until the map has doubled, so the cost stays amortised O(1) per Fail.
void Limiter::Prune(Clock::time_point now) {
  auto stale = [&](const Entry& e) {
    bool locked = e.lockedTo && now < *e.lockedTo;
    return !locked && (e.fails.empty() || e.fails.back() <= now - kWindow);
  };
  std::erase_if(entries_, [&](const auto& kv) { return stale(kv.second); });
  if (entries_.size() > kMaxKeys) {
    // Shed to half the cap, so a flood does not pay for a sweep on every Fail.
    constexpr size_t keep = kMaxKeys / 2;
    // After this only locked keys remain, so lockedTo can be dereferenced below.
    std::erase_if(entries_, [&](const auto& kv) { return !kv.second.lockedTo; });
    if (entries_.size() > keep) {
      std::vector<std::pair<Clock::time_point, std::string>> ends;
      ends.reserve(entries_.size());
      for (const auto& [k, e] : entries_) ends.emplace_back(*e.lockedTo, k);
      size_t drop = entries_.size() - keep;
      // Moves the drop soonest-ending lockouts to the front; they are erased and the rest kept.
      std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(drop), ends.end());
      for (size_t i = 0; i < drop; ++i) entries_.erase(ends[i].second);
    }
  }
  // The next sweep comes at twice the survivors, never below kFirstSweepAt nor above kMaxKeys.
  sweepAt_ = std::clamp(2 * entries_.size(), kFirstSweepAt, kMaxKeys);
}

AccountThrottle::AccountThrottle(NowFn now, std::chrono::seconds firstWait, std::chrono::seconds maxWait)
    : now_(std::move(now)), firstWait_(firstWait), maxWait_(std::max(maxWait, firstWait)) {}

uint64_t AccountThrottle::keyOf(std::string_view account) { return std::hash<std::string_view>{}(account); }

// The NUL keeps the two parts apart, so account "a" with network "bc" differs from "ab" with "c".
uint64_t AccountThrottle::markOf(std::string_view account, std::string_view address) {
  std::string k(account);
  k += '\0';
  k += NetworkOf(address);
  return std::hash<std::string>{}(k);
}

bool AccountThrottle::stale(const Entry& e, Clock::time_point now) const {
  // An entry can be forgotten only once its wait has ended and its last failure is at least
  // kForgetAfter old.
  return now >= e.waitUntil && now - e.last >= kForgetAfter;
}

std::chrono::seconds AccountThrottle::Wait(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = entries_.find(keyOf(account));
  // An account that is not waiting holds nobody back. A waiting one holds back only a network that
  // failed against it within kAddressMemory, and only until the earlier of the account's wait end
  // and that mark's expiry.
  if (it == entries_.end() || now >= it->second.waitUntil) return std::chrono::seconds(0);
  auto mark = marks_.find(markOf(account, address));
  if (mark == marks_.end() || now - mark->second >= kAddressMemory) return std::chrono::seconds(0);
  return secondsUntil(std::min(it->second.waitUntil, mark->second + kAddressMemory), now);
}

void AccountThrottle::Fail(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  marks_[markOf(account, address)] = now;
  if (marks_.size() > marksSweepAt_) pruneMarks(now);
  Entry& e = entries_[keyOf(account)];
  // A forgotten entry restarts its count from zero.
  if (stale(e, now)) e = Entry{};
  e.failures = std::min(e.failures + 1, 1 << 20);
  e.last = now;
  if (const int over = e.failures - kFreeFailures; over >= 0) {
    // Doubling stops at the cap, so the shift never runs past what a wait can hold.
    auto wait = firstWait_;
    // Example: with firstWait 1 s and maxWait 60 s, the failure that reaches kFreeFailures waits 1
    // s, and the next ones wait 2, 4, 8 s and so on, held at 60 s.
    for (int i = 0; i < over && wait < maxWait_; ++i) wait *= 2;
    e.waitUntil = now + std::min(wait, maxWait_);
  }
  if (entries_.size() > sweepAt_) prune(now);
}

void AccountThrottle::Success(std::string_view account, std::string_view address) {
  std::lock_guard lock(mu_);
  // The account's count stays: clearing it would let every guessing address in again.
  marks_.erase(markOf(account, address));
}

size_t AccountThrottle::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Drops the forgotten accounts; past the cap, sheds those not waiting (fewest failures
// first), then the waits that end soonest, down to half the cap.
void AccountThrottle::prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return stale(kv.second, now); });
  if (entries_.size() > kMaxAccounts) {
    constexpr size_t keep = kMaxAccounts / 2;
    std::vector<std::tuple<bool, int, Clock::time_point, uint64_t>> order;
    order.reserve(entries_.size());
    for (const auto& [k, e] : entries_) {
      const bool waiting = now < e.waitUntil;
      // Non-waiting entries sort first, by failures; waiting ones all carry 0, so they sort by
      // waitUntil alone.
      order.emplace_back(waiting, waiting ? 0 : e.failures, e.waitUntil, k);
    }
    const size_t drop = entries_.size() - keep;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
    for (size_t i = 0; i < drop; ++i) entries_.erase(std::get<3>(order[i]));
  }
  sweepAt_ = std::clamp(2 * entries_.size(), kFirstSweepAt, kMaxAccounts);
}

// Drops the lapsed marks; past the cap, the oldest down to half the cap (a dropped mark only
// lets its address be heard once more).
void AccountThrottle::pruneMarks(Clock::time_point now) {
  // A mark older than kAddressMemory no longer holds anything back.
  std::erase_if(marks_, [&](const auto& kv) { return now - kv.second >= kAddressMemory; });
  if (marks_.size() > kMaxMarks) {
    constexpr size_t keep = kMaxMarks / 2;
    std::vector<std::pair<Clock::time_point, uint64_t>> order;
    order.reserve(marks_.size());
    for (const auto& [k, t] : marks_) order.emplace_back(t, k);
    const size_t drop = marks_.size() - keep;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
    for (size_t i = 0; i < drop; ++i) marks_.erase(order[i].second);
  }
  marksSweepAt_ = std::clamp(2 * marks_.size(), kFirstSweepAt, kMaxMarks);
}

AddressBudget::AddressBudget(NowFn now) : now_(std::move(now)) {}

void AddressBudget::refill(Entry& e, Clock::time_point now) const {
  // A full bucket banks no time, so its refill clock restarts at now.
  if (e.units >= kBurst) {
    e.refilled = now;
    return;
  }
  // Only whole kRefill periods count and the rest carries over. If kRefill were 10 s, 25 s had
  // passed and three or more units were missing, two units would be added, refilled would move 20
  // s, and 5 s would carry.
  const auto back = (now - e.refilled) / kRefill;
  if (back <= 0) return;
  if (back >= kBurst - e.units) {
    e.units = kBurst;
    e.refilled = now;
  } else {
    e.units += static_cast<int>(back);
    e.refilled += back * kRefill;
  }
}

AddressBudget::Standing AddressBudget::standing(const Entry& e, Clock::time_point now) const {
  if (within(e.failed, now, kFailMemory)) return Standing::Failed;
  if (within(e.signedIn, now, kKnownFor)) return Standing::Known;
  // Precedence is a recent failure, then a recent sign-in, then a recent try.
  return within(e.tried, now, kRetryWithin) ? Standing::Retrying : Standing::Clean;
}

bool AddressBudget::forgotten(const Entry& e, Clock::time_point now) const {
  // An entry is forgotten only with a full bucket and nothing recent to remember.
  return e.units >= kBurst && !within(e.signedIn, now, kKnownFor) && !within(e.failed, now, kFailMemory) &&
         !within(e.tried, now, kRetryWithin);
}

AddressBudget::Entry* AddressBudget::find(std::string_view address, Clock::time_point now) {
  auto it = entries_.find(NetworkOf(address));
  if (it == entries_.end()) return nullptr;
  refill(it->second, now);
  return &it->second;
}

std::pair<AddressBudget::Entry*, bool> AddressBudget::entryOf(std::string_view address, Clock::time_point now) {
  auto [it, made] = entries_.try_emplace(NetworkOf(address));
  // A new entry starts its refill clock now.
  if (made) it->second.refilled = now;
  refill(it->second, now);
  return {&it->second, made};
}

AddressBudget::Taken AddressBudget::Take(std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  Entry& e = *entryOf(address, now).first;
  Taken out;
  // Standing is read before tried is set, so this try does not count toward its own standing.
  out.standing = standing(e, now);
  e.tried = now;
  // An empty bucket gives no unit and reports the time to the next one, at least 1 s; the try is
  // still recorded.
  if (e.units <= 0) {
    out.wait = std::max(std::chrono::seconds(1), secondsUntil(e.refilled + kRefill, now));
    return out;
  }
  --e.units;
  if (entries_.size() > sweepAt_) prune(now);
  return out;
}

void AddressBudget::GiveBack(std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // One shed meanwhile starts afresh anyway.
  if (Entry* e = find(address, now); e && e->units < kBurst) ++e->units;
}

void AddressBudget::Failed(std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  entryOf(address, now).first->failed = now;
  if (entries_.size() > sweepAt_) prune(now);
}

void AddressBudget::Succeeded(std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto [entry, made] = entryOf(address, now);
  Entry& e = *entry;
  // A success returns one unit, except on an entry just made, and clears any remembered failure.
  if (!made && e.units < kBurst) ++e.units;
  e.signedIn = now;
  e.failed.reset();
  if (entries_.size() > sweepAt_) prune(now);
}

AddressBudget::Standing AddressBudget::StandingOf(std::string_view address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  const Entry* e = find(address, now);
  return e ? standing(*e, now) : Standing::Clean;
}

size_t AddressBudget::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Drops the addresses with nothing to remember (a full budget, no recent sign-in, failure
// or try); past the cap, those whose budget is full, then the ones whose last unit went
// longest ago, down to half the cap (a dropped address only starts again afresh).
void AddressBudget::prune(Clock::time_point now) {
  for (auto& [k, e] : entries_) refill(e, now);
  std::erase_if(entries_, [&](const auto& kv) { return forgotten(kv.second, now); });
  if (entries_.size() > kMaxAddresses) {
    constexpr size_t keep = kMaxAddresses / 2;
    std::vector<std::tuple<bool, Clock::time_point, std::string>> order;
    order.reserve(entries_.size());
    // Full buckets (false) sort first, then older refill times, so those are dropped first.
    for (const auto& [k, e] : entries_) order.emplace_back(e.units < kBurst, e.refilled, k);
    const size_t drop = entries_.size() - keep;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop), order.end());
    for (size_t i = 0; i < drop; ++i) entries_.erase(std::get<2>(order[i]));
  }
  sweepAt_ = std::clamp(2 * entries_.size(), kFirstSweepAt, kMaxAddresses);
}

}  // namespace brx::auth
