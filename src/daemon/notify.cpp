#include "daemon/notify.h"

#include <systemd/sd-daemon.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace brx::daemon {

void sdNotify(std::string_view state) {
  // libsystemd reads NOTIFY_SOCKET (with the "@" abstract form) and opens a socket per call;
  // an unset variable or a failed send only means nobody is listening.
  (void)::sd_notify(0, std::string(state).c_str());
}

std::optional<std::chrono::microseconds> watchdogPeriod(const char* watchdog_usec) {
  if (!watchdog_usec || !*watchdog_usec) return std::nullopt;
  std::string_view v(watchdog_usec);
  if (v.front() == '+') v.remove_prefix(1);
  long long usec = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), usec);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || usec <= 0) return std::nullopt;
  return std::chrono::microseconds(usec / 2);
}

namespace {

Loop::Options watchdogOptions(std::chrono::microseconds period) {
  Loop::Options o;
  o.period = period;
  o.firstDelay = period;
  o.timing = Loop::Timing::Fixed;
  return o;
}

}  // namespace

Watchdog::Watchdog(const Ctx& stop, std::chrono::microseconds period)
    : loop_(stop, watchdogOptions(period), [](const Ctx&) { sdNotify("WATCHDOG=1"); }) {}

std::unique_ptr<Watchdog> startWatchdog(const Ctx& stop) {
  auto period = watchdogPeriod(std::getenv("WATCHDOG_USEC"));
  // WATCHDOG_USEC=1 halves to nothing; such a watchdog cannot be kept anyway.
  if (!period || period->count() <= 0) return nullptr;
  return std::make_unique<Watchdog>(stop, *period);
}

}  // namespace brx::daemon
