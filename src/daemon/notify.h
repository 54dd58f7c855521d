// Service-manager notifications: one datagram per state to NOTIFY_SOCKET, and a watchdog
// that pings at half the period the service manager asks for in WATCHDOG_USEC.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/ctx.h"
#include "common/loop.h"

namespace brx::daemon {

// Sends state ("READY=1") to the socket NOTIFY_SOCKET names; silent when it is unset or
// unreachable.
void sdNotify(std::string_view state);

// Half the watchdog time of a WATCHDOG_USEC value (decimal microseconds, optional sign);
// nothing when the value is missing, empty, not a number or not greater than 0.
std::optional<std::chrono::microseconds> watchdogPeriod(const char* watchdog_usec);

// The running watchdog: "WATCHDOG=1" every period, the first one period after the start.
// Stop (or destruction) waits for the task, so no ping follows it.
class Watchdog {
 public:
  Watchdog(const Ctx& stop, std::chrono::microseconds period);
  void Stop() { loop_.Stop(); }
  uint64_t Pings() const { return loop_.Passes(); }

 private:
  Loop loop_;
};

// Starts the watchdog when the environment asks for one (WATCHDOG_USEC); else nothing.
// Returns at once.
std::unique_ptr<Watchdog> startWatchdog(const Ctx& stop);

}  // namespace brx::daemon
