// The lane every password check of a sign-in runs on: a few checks at once (as many as the
// process derives at once), and a short queue in front of them served by how the address
// stands (auth::AddressBudget): first addresses that signed in before and owe little, then
// those that have spent nothing, then the rest. One slot is never given to an address that
// has spent (so the owner from a clean address starts at once while guesses fill the rest).
// The spenders and the others each have a bound of their own in the queue, so guesses never
// crowd out a clean address; past its bound, the last in line of that class is refused (a
// known address takes the place of a new one). A waiter whose client has gone leaves
// without its check being run. A spender's check runs at a
// lower CPU priority (kSpenderNice), where the thread may raise it back afterwards, so the
// owner's check beside it gets the cores first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "auth/limiter.h"
#include "common/priority.h"

namespace brx::api {

class SignInLane {
 public:
  using Standing = auth::AddressBudget::Standing;
  static constexpr std::size_t kMaxSpendersWaiting = 16;
  // A clean address waits with one sign-in at most (its next one has spent), so this many
  // new addresses at once still queue the owner rather than refuse it.
  static constexpr std::size_t kMaxOthersWaiting = 32;
  // How often a waiter looks whether its client is still there.
  static constexpr std::chrono::milliseconds kLookEvery{100};
  static constexpr int kSpenderNice = 10;

  // slots: checks at once (at least 1); the bounds of the queue in front of them.
  explicit SignInLane(int slots, std::size_t maxSpendersWaiting = kMaxSpendersWaiting,
                      std::size_t maxOthersWaiting = kMaxOthersWaiting);
  SignInLane(const SignInLane&) = delete;
  SignInLane& operator=(const SignInLane&) = delete;

  // A slot of the lane, held until the pass is dropped.
  class Pass {
   public:
    Pass(Pass&& o) noexcept : lane_(o.lane_), standing_(o.standing_), lowered_(std::move(o.lowered_)) {
      o.lane_ = nullptr;
      o.lowered_.reset();
    }
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class SignInLane;
    Pass(SignInLane* lane, Standing s);
    SignInLane* lane_;
    Standing standing_;
    std::optional<LowerPriority> lowered_;  // a spender's
  };

  enum class Refusal {
    Full,  // the queue holds as many of its class who stand as well or better
    Left,  // the client went away (gone() said so) before the check could start
  };
  struct Entry {
    std::optional<Pass> pass;
    Refusal refusal = Refusal::Full;  // when there is no pass
  };
  // Waits for a slot for a check of an address that stands so; gone() is asked while it
  // waits, and once more when the slot comes.
  Entry Enter(Standing standing, const std::function<bool()>& gone);

  int Slots() const { return slots_; }
  std::size_t Waiting() const;
  std::size_t Running() const;
  uint64_t Dropped() const;  // waiters whose client left, since the start

 private:
  enum class State { Waiting, Granted, Displaced };
  using Key = std::tuple<Standing, uint64_t>;  // standing, then arrival
  struct Waiter {
    State state = State::Waiting;
  };

  void leave(Standing s);
  void grant();  // under mu_: hands free slots to the waiters first in line

  const int slots_;
  const std::size_t maxSpenders_, maxOthers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Waiter*> queue_;  // the first in line first
  int running_ = 0;
  int spentRunning_ = 0;  // of running_, checks for addresses that have spent
  uint64_t next_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace brx::api
