// The lane every password check of a sign-in runs on: a few checks at once (as many as the
// process derives at once), and a short queue in front of them served by rank: first a
// browser known as the user's device, then addresses that signed in before and have not
// failed since, first tries (the newest first), tries again, and those that failed last.
// Within a rank the queue is fair across senders (an address or /64, or a device): a sender's n-th sign-in
// waiting or running stands behind every other sender's earlier ones, so one sender's retries
// never push out another's first try. The last free slot is never given to a try again or a
// failed one (so the owner starts at once while guesses fill the rest), and their checks run
// at a lower CPU priority (kBehindNice) where the thread may raise it back afterwards, and
// those of devices and known addresses at a higher one (kTrustedNice) where it may be taken,
// so the owner's check beside them gets the cores first. Those ahead (device, known, first
// tries) and those behind each have a bound of their own in the queue; past it, the last in
// line of that class is refused. A waiter whose client has gone leaves without its check being run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "auth/limiter.h"
#include "common/priority.h"

namespace brx::api {

class SignInLane {
 public:
  enum class Rank { Device, Known, Clean, Retrying, Failed };
  static Rank RankOf(auth::AddressBudget::Standing s);

  static constexpr std::size_t kMaxBehindWaiting = 16;
  // A clean address waits with one sign-in at most (its next one tries again), so this
  // many new addresses at once still queue the owner rather than refuse it.
  static constexpr std::size_t kMaxAheadWaiting = 32;
  // How often a waiter looks whether its client is still there.
  static constexpr std::chrono::milliseconds kLookEvery{100};
  static constexpr int kBehindNice = 10;
  // Those that signed in before run above the server's own threads, so a flood of refused
  // sign-ins on the same cores does not slow them; nobody earns it without the password.
  static constexpr int kTrustedNice = -5;

  // slots: checks at once (at least 1); the bounds of the queue in front of them.
  explicit SignInLane(int slots, std::size_t maxBehindWaiting = kMaxBehindWaiting,
                      std::size_t maxAheadWaiting = kMaxAheadWaiting);
  SignInLane(const SignInLane&) = delete;
  SignInLane& operator=(const SignInLane&) = delete;

  // A slot of the lane, held until the pass is dropped.
  class Pass {
   public:
    Pass(Pass&& o) noexcept
        : lane_(o.lane_),
          rank_(o.rank_),
          sender_(std::move(o.sender_)),
          lowered_(std::move(o.lowered_)),
          raised_(std::move(o.raised_)) {
      o.lane_ = nullptr;
      o.lowered_.reset();
      o.raised_.reset();
    }
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class SignInLane;
    Pass(SignInLane* lane, Rank r, std::string sender);
    SignInLane* lane_;
    Rank rank_;
    std::string sender_;
    std::optional<LowerPriority> lowered_;  // of a check behind
    std::optional<RaisePriority> raised_;   // of a device's or a known address's
  };

  enum class Refusal {
    Full,  // the queue holds as many of its class who stand as well or better
    Left,  // the client went away (gone() said so) before the check could start
  };
  struct Entry {
    std::optional<Pass> pass;
    Refusal refusal = Refusal::Full;  // when there is no pass
  };
  // Waits for a slot for a check of that rank for sender; gone() is asked while it waits,
  // and once more when the slot comes.
  Entry Enter(Rank rank, std::string_view sender, const std::function<bool()>& gone);

  int Slots() const { return slots_; }
  std::size_t Waiting() const;
  std::size_t Running() const;
  uint64_t Dropped() const;   // waiters whose client left, since the start
  uint64_t Arrivals() const;  // sign-ins that entered, since the start

 private:
  enum class State { Waiting, Granted, Displaced };
  // Rank, then the sender's turn (its sign-ins in the lane before this one), then arrival
  // (reversed for first tries).
  using Key = std::tuple<Rank, std::size_t, uint64_t>;
  struct Waiter {
    State state = State::Waiting;
    std::string sender;
    std::condition_variable cv;  // woken alone when its state changes
  };
  static bool behind(Rank r) { return r >= Rank::Retrying; }

  void leave(Rank r, const std::string& sender);
  void grant();  // under mu_: hands free slots to the waiters first in line
  void dequeue(std::map<Key, Waiter*>::iterator it);  // under mu_
  void settle(std::map<Key, Waiter*>::iterator it, State s);  // under mu_: out of the queue, told so

  const int slots_;
  const std::size_t maxBehind_, maxAhead_;
  mutable std::mutex mu_;
  std::map<Key, Waiter*> queue_;  // the first in line first
  std::map<std::string, std::size_t, std::less<>> inLane_;  // per sender: waiting and running
  int running_ = 0;
  int behindRunning_ = 0;  // of running_, checks of those behind
  uint64_t next_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace brx::api
