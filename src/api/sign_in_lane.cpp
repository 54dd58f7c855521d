#include "api/sign_in_lane.h"

#include <algorithm>

namespace brx::api {

SignInLane::SignInLane(int slots, std::size_t maxSpendersWaiting, std::size_t maxOthersWaiting)
    : slots_(std::max(1, slots)), maxSpenders_(maxSpendersWaiting), maxOthers_(maxOthersWaiting) {}

SignInLane::Pass::Pass(SignInLane* lane, Standing s) : lane_(lane), standing_(s) {
  if (s == Standing::Spent) lowered_.emplace(kSpenderNice);
}

SignInLane::Pass::~Pass() {
  lowered_.reset();
  if (lane_) lane_->leave(standing_);
}

void SignInLane::leave(Standing s) {
  std::lock_guard lock(mu_);
  --running_;
  if (s == Standing::Spent) --spentRunning_;
  grant();
}

void SignInLane::grant() {
  bool granted = false;
  while (running_ < slots_ && !queue_.empty()) {
    auto first = queue_.begin();
    const Standing s = std::get<0>(first->first);
    // The last free slot stays for an address that has not spent; the queue puts those
    // first, so none of them waits behind the spenders here.
    if (s == Standing::Spent && slots_ > 1 && spentRunning_ >= slots_ - 1) break;
    first->second->state = State::Granted;
    ++running_;
    if (s == Standing::Spent) ++spentRunning_;
    queue_.erase(first);
    granted = true;
  }
  if (granted) cv_.notify_all();
}

SignInLane::Entry SignInLane::Enter(Standing standing, const std::function<bool()>& gone) {
  std::unique_lock lock(mu_);
  Waiter self;
  const Key key{standing, next_++};
  queue_.emplace(key, &self);
  grant();
  if (self.state == State::Waiting) {
    // The spenders stand last in line: those before them are the others.
    const auto spenders = queue_.lower_bound(Key{Standing::Spent, 0});
    const bool spender = standing == Standing::Spent;
    const auto count = static_cast<std::size_t>(spender ? std::distance(spenders, queue_.end())
                                                        : std::distance(queue_.begin(), spenders));
    if (count > (spender ? maxSpenders_ : maxOthers_)) {
      // The class's last in line goes: the newcomer itself unless it stands better.
      auto worst = std::prev(spender ? queue_.end() : spenders);
      worst->second->state = State::Displaced;
      queue_.erase(worst);
      cv_.notify_all();
    }
  }
  while (self.state == State::Waiting) {
    cv_.wait_for(lock, kLookEvery);
    if (self.state == State::Waiting && gone()) {
      queue_.erase(key);
      ++dropped_;
      return {std::nullopt, Refusal::Left};
    }
  }
  if (self.state == State::Displaced) return {std::nullopt, Refusal::Full};
  Pass pass(this, standing);
  lock.unlock();
  // The wait may have been long: a client that went meanwhile is not worth a check.
  if (gone()) {
    std::lock_guard relock(mu_);
    ++dropped_;
    return {std::nullopt, Refusal::Left};  // the pass gives the slot back as it goes
  }
  return {std::move(pass), Refusal::Full};
}

std::size_t SignInLane::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t SignInLane::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(running_);
}

uint64_t SignInLane::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace brx::api
