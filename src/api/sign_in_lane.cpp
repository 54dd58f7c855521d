#include "api/sign_in_lane.h"

#include <algorithm>

namespace brx::api {

SignInLane::Rank SignInLane::RankOf(auth::AddressBudget::Standing s) {
  using S = auth::AddressBudget::Standing;
  switch (s) {
    case S::Known: return Rank::Known;
    case S::Clean: return Rank::Clean;
    case S::Retrying: return Rank::Retrying;
    case S::Failed: break;
  }
  return Rank::Failed;
}

SignInLane::SignInLane(int slots, std::size_t maxBehindWaiting, std::size_t maxAheadWaiting)
    : slots_(std::max(1, slots)), maxBehind_(maxBehindWaiting), maxAhead_(maxAheadWaiting) {}

SignInLane::Pass::Pass(SignInLane* lane, Rank r, std::string sender) : lane_(lane), rank_(r), sender_(std::move(sender)) {
  if (behind(r)) lowered_.emplace(kBehindNice);
  if (r <= Rank::Known) raised_.emplace(kTrustedNice);
}

SignInLane::Pass::~Pass() {
  lowered_.reset();
  raised_.reset();
  if (lane_) lane_->leave(rank_, sender_);
}

void SignInLane::leave(Rank r, const std::string& sender) {
  std::lock_guard lock(mu_);
  --running_;
  if (behind(r)) --behindRunning_;
  if (auto it = inLane_.find(sender); it != inLane_.end() && --it->second == 0) inLane_.erase(it);
  grant();
}

void SignInLane::dequeue(std::map<Key, Waiter*>::iterator it) {
  if (auto s = inLane_.find(it->second->sender); s != inLane_.end() && --s->second == 0) inLane_.erase(s);
  queue_.erase(it);
}

void SignInLane::settle(std::map<Key, Waiter*>::iterator it, State s) {
  Waiter& w = *it->second;
  w.state = s;
  // A granted one stays in the lane (inLane_) until its pass goes.
  if (s == State::Granted) queue_.erase(it);
  else dequeue(it);
  w.cv.notify_one();
}

void SignInLane::grant() {
  while (running_ < slots_ && !queue_.empty()) {
    auto first = queue_.begin();
    const Rank r = std::get<0>(first->first);
    // The last free slot stays for those ahead; the queue puts them first, so none of them
    // waits behind the others here.
    if (behind(r) && slots_ > 1 && behindRunning_ >= slots_ - 1) break;
    ++running_;
    if (behind(r)) ++behindRunning_;
    settle(first, State::Granted);
  }
}

SignInLane::Entry SignInLane::Enter(Rank rank, std::string_view sender, const std::function<bool()>& gone) {
  std::unique_lock lock(mu_);
  Waiter self;
  self.sender = std::string(sender);
  auto turn = inLane_.try_emplace(self.sender, 0).first;
  // First tries go newest first: a burst of new addresses comes at once, and one that comes
  // after it (the owner, most likely) is not queued behind all of it; when the queue is
  // full, the burst's oldest is refused.
  const uint64_t arrival = next_++;
  const Key key{rank, turn->second++, rank == Rank::Clean ? UINT64_MAX - arrival : arrival};
  queue_.emplace(key, &self);
  grant();
  if (self.state == State::Waiting) {
    // Those behind stand last in line: the ones before them are ahead.
    const auto firstBehind = queue_.lower_bound(Key{Rank::Retrying, 0, 0});
    const bool back = behind(rank);
    const auto count = static_cast<std::size_t>(back ? std::distance(firstBehind, queue_.end())
                                                     : std::distance(queue_.begin(), firstBehind));
    if (count > (back ? maxBehind_ : maxAhead_)) {
      // The class's last in line goes: the newcomer itself unless it stands better, or is an
      // earlier turn of its sender than that one is of its own.
      settle(std::prev(back ? queue_.end() : firstBehind), State::Displaced);
    }
  }
  while (self.state == State::Waiting) {
    self.cv.wait_for(lock, kLookEvery);
    if (self.state == State::Waiting && gone()) {
      dequeue(queue_.find(key));
      ++dropped_;
      return {std::nullopt, Refusal::Left};
    }
  }
  if (self.state == State::Displaced) return {std::nullopt, Refusal::Full};
  Pass pass(this, rank, std::move(self.sender));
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

uint64_t SignInLane::Arrivals() const {
  std::lock_guard lock(mu_);
  return next_;
}

}  // namespace brx::api
