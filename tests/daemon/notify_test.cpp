// Notifications reach a real datagram socket; the watchdog period comes from WATCHDOG_USEC.
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/notify.h"
#include "daemon/notify_socket.h"
#include "support/tempdir.h"

namespace brx::daemon {
namespace {

using namespace std::chrono_literals;

// sdNotify must deliver the state text as exactly one datagram, with nothing added such as a
// trailing newline; Recv gives up after two seconds.
TEST(Notify, StateIsOneDatagramWithoutLineEnd) {
  brx::testing::TempDir tmp;
  brx::testing::NotifySocket sock(tmp.File("notify.sock"));
  sdNotify("READY=1");
  EXPECT_EQ(sock.Recv(2s), "READY=1");
}

TEST(Notify, AbstractSocketName) {
  // A leading "@" selects an abstract socket name, so no file is involved; the process id keeps
  // concurrent runs from sharing a name.
  const std::string name = "@brx-notify-test-" + std::to_string(::getpid());
  brx::testing::NotifySocket sock(name);
  sdNotify("STOPPING=1");
  EXPECT_EQ(sock.Recv(2s), "STOPPING=1");
}

// sdNotify must return without throwing in all three cases: the variable unset, set to "", and
// naming a path where no socket listens.
TEST(Notify, MissingOrDeadSocketIsSilent) {
  brx::testing::TempDir tmp;
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_NO_THROW(sdNotify("READY=1"));
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_NO_THROW(sdNotify("READY=1"));
  ::setenv("NOTIFY_SOCKET", tmp.File("nobody-here.sock").c_str(), 1);
  EXPECT_NO_THROW(sdNotify("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
}

// The value is halved and rounded down, so "3" gives 1us and "+8" gives 4us. Unset, empty, zero,
// negative, non-numeric, trailing junk, a leading space and a value too large all give no period.
TEST(Notify, WatchdogPeriodIsHalfOfWatchdogUsec) {
  struct Case {
    const char* value;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"30000000", 15s},
      {"+8", 4us},
      {"3", 1us},
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5000000", std::nullopt},
      {"abc", std::nullopt},
      {"12x", std::nullopt},
      {" 12", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(watchdogPeriod(c.value), c.want) << (c.value ? c.value : "(unset)");
}

TEST(Notify, NoWatchdogWithoutAUsableValue) {
  for (const char* v : {"", "0", "-1", "soon"}) {
    ::setenv("WATCHDOG_USEC", v, 1);
    EXPECT_EQ(startWatchdog(Ctx()), nullptr) << v;
  }
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_EQ(startWatchdog(Ctx()), nullptr);
}

// WATCHDOG_USEC 200000 makes a 100 ms ping interval. The variable is unset right after
// startWatchdog, yet pings still arrive, so the value is read when the watchdog starts.
TEST(Notify, WatchdogPingsEveryHalfPeriodAndNotAfterStop) {
  brx::testing::TempDir tmp;
  brx::testing::NotifySocket sock(tmp.File("notify.sock"));
  ::setenv("WATCHDOG_USEC", "200000", 1);  // a ping every 100 ms
  auto wd = startWatchdog(Ctx());
  ::unsetenv("WATCHDOG_USEC");
  ASSERT_NE(wd, nullptr);
  // Nothing before the first period has passed.
  EXPECT_EQ(sock.Recv(50ms), std::nullopt);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sock.Recv(2s), "WATCHDOG=1") << i;
  wd->Stop();
  // Drains pings already queued when Stop returned, so the final wait sees only pings sent after
  // Stop.
  while (sock.Recv(0ms)) {
  }
  // 300 ms spans three ping intervals, so a watchdog still running would be caught here.
  EXPECT_EQ(sock.Recv(300ms), std::nullopt) << "a ping after Stop";
}

}  // namespace
}  // namespace brx::daemon
