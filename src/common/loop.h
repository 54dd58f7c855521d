// Loop: one background task on its own thread that runs a pass at start (or after a first
// delay), then every period, and once more on Kick(). Kicks that arrive while a pass runs
// coalesce into one further pass. Cancellation (of the parent Ctx or through Stop) ends
// the wait at once and is handed to the running pass through its Ctx.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "common/ctx.h"
#include "common/log.h"

namespace brx {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  using Pass = std::function<void(const Ctx&)>;

  enum class Timing {
    // The next timed pass comes one period after the end of the last pass, kicked or not.
    AfterPass,
    // Timed passes keep the phase of the start (like a ticker); ticks missed while a pass
    // ran are dropped, and a kicked pass does not move the phase.
    Fixed,
  };

  struct Options {
    Clock::duration period = std::chrono::seconds(30);
    Clock::duration firstDelay = Clock::duration::zero();  // zero: the first pass at once
    Timing timing = Timing::AfterPass;
    // When a pass throws, "<name>: <error>" goes here (name empty: just the error).
    std::string name;
    LogFn log;
    // A pass that fails as the one before it did is said again only this long after it
    // was last said, with how many times it failed meanwhile: a fault that lasts (a damaged
    // database under a loop of a few seconds) fills no log.
    Clock::duration repeatEvery = std::chrono::minutes(10);
    std::function<Clock::time_point()> now = [] { return Clock::now(); };  // a test seam for that wait
    // Runs once on the loop's thread after the loop ended by cancellation (a last save, a
    // shutdown of what the passes started).
    std::function<void()> atStop;
  };

  // Starts the thread at once. The loop ends when parent is cancelled or on Stop().
  Loop(const Ctx& parent, Options opts, Pass pass);
  ~Loop();  // Stop()
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Asks for one more pass as soon as the current one (if any) ends.
  void Kick();
  // Cancels the loop and waits until its thread (and atStop) has finished.
  void Stop();
  // Waits for the thread to end without asking it to.
  void Join();

  // Passes started so far.
  uint64_t Passes() const;

 private:
  void run(std::stop_token own);
  // Runs fn; an exception from it is logged, never let out of the thread.
  void guarded(const std::function<void()>& fn);
  void failed(std::string line);

  Options opts_;
  Pass pass_;
  Ctx parent_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool kicked_ = false;
  uint64_t passes_ = 0;
  // The loop thread's own: the last failure said, when, and the failures like it since.
  std::string lastFailure_;
  Clock::time_point lastSaid_{};
  uint64_t unsaid_ = 0;
  std::mutex joinMu_;
  std::jthread thread_;  // last: starts after every other member is ready
};

}  // namespace brx
