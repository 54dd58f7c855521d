// Ctx: cancellation and an optional deadline, handed to every call that may block.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace brx {

class Ctx {
 public:
  using Clock = std::chrono::steady_clock;

  Ctx() = default;  // never cancelled, no deadline
  explicit Ctx(std::stop_token stop) : stop_(std::move(stop)) {}

  // A child that also ends after d (or at the parent's deadline, whichever is first).
  Ctx WithTimeout(Clock::duration d) const;
  Ctx WithDeadline(Clock::time_point t) const;

  bool Cancelled() const { return stop_.stop_requested(); }
  bool Expired() const { return deadline_ && Clock::now() >= *deadline_; }
  bool Done() const { return Cancelled() || Expired(); }
  const std::stop_token& Stop() const { return stop_; }
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed); nullopt when there is none.
  std::optional<Clock::duration> Remaining() const;

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

// Sleeps for d; returns false early when ctx is cancelled or its deadline passes first.
bool SleepFor(const Ctx& ctx, Ctx::Clock::duration d);

}  // namespace brx
