#include "common/loop.h"

#include <fmt/format.h>

#include "common/error.h"

namespace brx {

Loop::Loop(const Ctx& parent, Options opts, Pass pass) : opts_(std::move(opts)), pass_(std::move(pass)), parent_(parent) {
  // A loop without a period would spin a core; every caller means a real interval.
  if (opts_.period <= Clock::duration::zero()) throw Error("loop: period must be positive");
  thread_ = std::jthread([this](std::stop_token own) { run(std::move(own)); });
}

Loop::~Loop() { Stop(); }

void Loop::Kick() {
  {
    std::lock_guard lk(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

void Loop::Stop() {
  thread_.request_stop();
  Join();
}

void Loop::Join() {
  std::lock_guard lk(joinMu_);
  if (thread_.joinable()) thread_.join();
}

uint64_t Loop::Passes() const {
  std::lock_guard lk(mu_);
  return passes_;
}

void Loop::guarded(const std::function<void()>& fn) {
  try {
    fn();
    lastFailure_.clear();
  } catch (const std::exception& e) {
    failed(opts_.name.empty() ? std::string(e.what()) : opts_.name + ": " + e.what());
  }
}

void Loop::failed(std::string line) {
  const auto now = opts_.now();
  if (line == lastFailure_) {
    if (now - lastSaid_ < opts_.repeatEvery) {
      ++unsaid_;
      return;
    }
    if (unsaid_ > 0) line += fmt::format(" (failed so {} more times since last said)", unsaid_);
  } else {
    lastFailure_ = line;
  }
  lastSaid_ = now;
  unsaid_ = 0;
  if (opts_.log) opts_.log(line);
}

void Loop::run(std::stop_token own) {
  // Ends on our own Stop or on the parent's cancellation, whichever comes first.
  std::stop_source src;
  std::stop_callback onOwn(own, [&] { src.request_stop(); });
  std::stop_callback onParent(parent_.Stop(), [&] { src.request_stop(); });
  const std::stop_token tok = src.get_token();
  Ctx ctx(tok);
  if (auto dl = parent_.Deadline()) ctx = ctx.WithDeadline(*dl);

  auto next = Clock::now() + opts_.firstDelay;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, tok, next, [&] { return kicked_; });
      if (tok.stop_requested()) break;
      // This pass covers every kick so far; kicks from now on ask for the next one.
      kicked_ = false;
      ++passes_;
    }
    guarded([&] { pass_(ctx); });
    if (tok.stop_requested()) break;
    const auto now = Clock::now();
    if (opts_.timing == Timing::AfterPass) {
      next = now + opts_.period;
    } else {
      if (next <= now) next += ((now - next) / opts_.period + 1) * opts_.period;
    }
  }
  if (opts_.atStop) guarded(opts_.atStop);
}

}  // namespace brx
