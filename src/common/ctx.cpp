/*
 * Derives child contexts whose deadline only ever moves earlier, and sleeps until a stop request,
 * the deadline or the asked span ends, whichever comes first.
 */
#include "common/ctx.h"

#include <condition_variable>
#include <mutex>

namespace brx {

Ctx Ctx::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Ctx Ctx::WithDeadline(Clock::time_point t) const {
  Ctx c = *this;
  // A later t never extends an existing deadline.
  if (!c.deadline_ || t < *c.deadline_) c.deadline_ = t;
  return c;
}

std::optional<Ctx::Clock::duration> Ctx::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool SleepFor(const Ctx& ctx, Ctx::Clock::duration d) {
  auto until = Ctx::Clock::now() + d;
  bool cut = false;
  if (auto dl = ctx.Deadline(); dl && *dl < until) {
    until = *dl;
    cut = true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  std::stop_token st = ctx.Stop();
  bool stopped = cv.wait_until(lk, st, until, [] { return false; });
  (void)stopped;
  if (ctx.Cancelled()) return false;
  // A deadline that cut the sleep short counts as early too, so the call reports false.
  return !cut;
}

}  // namespace brx
