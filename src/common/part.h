// Part descriptions: what a module hands the daemon's start-up list. A part is a small
// service (start, stop) or a loop description; the module that owns the work says how it
// runs, the daemon only says when.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/ctx.h"
#include "common/log.h"
#include "common/loop.h"

namespace brx {

// One step of start-up that may leave something running until the list stops.
struct Service {
  // Names the part in kicks and in the failure line "<name> error: <what>".
  std::string name{};
  // Tag of the log function the part gets ("dnsfeeds" gives "[dnsfeeds] " lines); empty:
  // the daemon's own untagged lines.
  std::string tag{};
  // Must return soon: long work goes on a thread the part owns and that ends when ctx is
  // cancelled. A throw is logged and start-up goes on.
  std::function<void(const Ctx& ctx, const LogFn& log)> start{};
  // Waits for whatever start left running (ctx is already cancelled); may be empty.
  // Runs for every part whose start ran, also when the start threw.
  std::function<void()> stop{};
  // Asks the running part for one more pass; empty for a part nobody kicks.
  std::function<void()> kick{};
  // Checked at the part's turn; false skips its start and its stop. Empty: always.
  std::function<bool()> when{};
};

// A background pass on its own thread (brx::Loop), started at its turn in the list.
struct LoopSpec {
  std::string name{};  // kick name; a pass that throws logs "<name>: <what>"
  std::string tag{};   // as for Service
  std::chrono::milliseconds firstDelay{0};
  std::chrono::milliseconds period{0};  // must be positive
  // Fixed keeps the rate of the start; AfterPass waits a period after each pass.
  Loop::Timing timing = Loop::Timing::AfterPass;
  bool kickable = false;
  std::function<void(const Ctx& ctx, const LogFn& log)> pass{};
  // Runs once on the loop's thread after it was cancelled (a last save).
  std::function<void()> atStop{};
  std::function<bool()> when{};
};

// A service that runs run(ctx, log) on a thread of its own from its turn until ctx is
// cancelled; stop waits for the thread. A throw from run is logged as "<name>: <what>".
Service TaskService(std::string name, std::string tag, std::function<void(const Ctx&, const LogFn&)> run,
                    std::function<void()> kick = {}, std::function<bool()> when = {});

}  // namespace brx
