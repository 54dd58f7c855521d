#include "auth/limiter.h"

#include <algorithm>
#include <vector>

namespace brx::auth {

Limiter::Limiter(int perMin, std::chrono::seconds lockFor, NowFn now)
    : perMin_(perMin > 0 ? perMin : 5), lockFor_(lockFor), now_(std::move(now)) {}

bool Limiter::Allowed(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.lockedTo) return true;
  if (now_() < *it->second.lockedTo) return false;
  entries_.erase(it);
  return true;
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
  entries_.erase(key);
}

void Limiter::SetPerMin(int count) {
  std::lock_guard lock(mu_);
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
    std::erase_if(entries_, [&](const auto& kv) { return !kv.second.lockedTo; });
    if (entries_.size() > keep) {
      std::vector<std::pair<Clock::time_point, std::string>> ends;
      ends.reserve(entries_.size());
      for (const auto& [k, e] : entries_) ends.emplace_back(*e.lockedTo, k);
      size_t drop = entries_.size() - keep;
      std::nth_element(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(drop), ends.end());
      for (size_t i = 0; i < drop; ++i) entries_.erase(ends[i].second);
    }
  }
  sweepAt_ = std::clamp(2 * entries_.size(), kFirstSweepAt, kMaxKeys);
}

}  // namespace brx::auth
