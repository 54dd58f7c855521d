#include "api/sign_in_lane.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace brx::api {

SignInLane::SignInLane(int slots, std::size_t maxWaiting) : slots_(std::max(1, slots)), maxWaiting_(maxWaiting) {}

namespace {

pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether a thread of this process may lower its CPU priority and raise it back again
// (CAP_SYS_NICE, or RLIMIT_NICE); tried once on a thread of its own.
bool priorityComesBack() {
  static const bool yes = [] {
    bool ok = false;
    std::thread([&ok] {
      errno = 0;
      const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadID()));
      if (errno != 0) return;
      ok = ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadID()), own + 1) == 0 &&
           ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadID()), own) == 0;
    }).join();
    return ok;
  }();
  return yes;
}

}  // namespace

SignInLane::Pass::Pass(SignInLane* lane, Standing s) : lane_(lane), standing_(s) {
  if (s != Standing::Spent || !priorityComesBack()) return;
  const auto tid = static_cast<id_t>(threadID());
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && own < kSpenderNice && ::setpriority(PRIO_PROCESS, tid, kSpenderNice) == 0) restoreNice_ = own;
}

SignInLane::Pass::~Pass() {
  if (restoreNice_) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(threadID()), *restoreNice_);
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
  if (self.state == State::Waiting && queue_.size() > maxWaiting_) {
    // The worst in line goes: the newcomer itself unless it stands better than someone.
    auto worst = std::prev(queue_.end());
    worst->second->state = State::Displaced;
    queue_.erase(worst);
    cv_.notify_all();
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
