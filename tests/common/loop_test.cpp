// Loop: timing of passes, kicks that coalesce, cancellation that ends waits and passes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/error.h"
#include "common/loop.h"
#include "support/eventually.h"

namespace brx {
namespace {

using namespace std::chrono_literals;

using brx::testing::Eventually;

Loop::Options Every(std::chrono::milliseconds period, std::chrono::milliseconds first = 0ms) {
  Loop::Options o;
  o.period = period;
  o.firstDelay = first;
  return o;
}

// What a loop logs from its thread.
struct LoggedLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// A pass that blocks until released, so a test can act while it runs.
struct Gate {
  std::promise<void> release;
  std::shared_future<void> open = release.get_future().share();
  std::atomic<int> entered{0};
};

TEST(Loop, RunsAtStartThenEveryPeriod) {
  std::atomic<int> n{0};
  Loop loop(Ctx(), Every(20ms), [&](const Ctx&) { ++n; });
  EXPECT_TRUE(Eventually([&] { return n >= 1; }, 1s)) << "no pass at start";
  EXPECT_TRUE(Eventually([&] { return n >= 4; })) << n;
}

TEST(Loop, FirstDelayHoldsTheFirstPassButAKickDoesNot) {
  std::atomic<int> n{0};
  Loop loop(Ctx(), Every(1h, 1h), [&](const Ctx&) { ++n; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(n, 0);
  loop.Kick();
  EXPECT_TRUE(Eventually([&] { return n == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(n, 1) << "one kick, one pass";
}

TEST(Loop, KicksDuringAPassCoalesceIntoOne) {
  Gate gate;
  std::atomic<int> n{0};
  Loop loop(Ctx(), Every(1h), [&](const Ctx&) {
    if (++n == 1) gate.open.wait();
  });
  ASSERT_TRUE(Eventually([&] { return n == 1; }));
  for (int i = 0; i < 5; ++i) loop.Kick();
  gate.release.set_value();
  EXPECT_TRUE(Eventually([&] { return n == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(loop.Passes(), 2u);
}

TEST(Loop, CancellationEndsTheWaitAndTheRunningPassAtOnce) {
  std::stop_source parent;
  std::atomic<bool> passSawCancel{false};
  std::atomic<int> n{0};
  std::atomic<int> stops{0};
  Loop::Options o = Every(1h);
  o.atStop = [&] { ++stops; };
  Loop loop(Ctx(parent.get_token()), o, [&](const Ctx& ctx) {
    ++n;
    passSawCancel = !SleepFor(ctx, 1h);
  });
  ASSERT_TRUE(Eventually([&] { return n == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  parent.request_stop();
  loop.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(passSawCancel);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(n, 1);

  // Waiting between passes ends just as fast, through Stop this time.
  Loop idle(Ctx(), Every(1h, 1h), [](const Ctx&) {});
  const auto t1 = std::chrono::steady_clock::now();
  idle.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 2s);
  EXPECT_EQ(idle.Passes(), 0u);
}

TEST(Loop, AFailingPassIsLoggedAndTheLoopGoesOn) {
  LoggedLines logged;
  std::atomic<int> n{0};
  Loop::Options o = Every(10ms);
  o.name = "listener reconcile";
  o.log = logged.fn();
  Loop loop(Ctx(), o, [&](const Ctx&) {
    if (++n == 1) throw Error("load intent: database is locked");
  });
  EXPECT_TRUE(Eventually([&] { return n >= 3; }));
  loop.Stop();
  EXPECT_EQ(logged.get(), std::vector<std::string>{"listener reconcile: load intent: database is locked"});
}

// Passes 1 ms apart, named name, logging into logged; a failure like the last is said again
// after repeat.
Loop::Options Failing(LoggedLines& logged, std::string name, Loop::Clock::duration repeat) {
  Loop::Options o = Every(1ms);
  o.name = std::move(name);
  o.repeatEvery = repeat;
  o.log = logged.fn();
  return o;
}

// A fault that lasts is said once and then at a bounded rate; another fault, or the same
// after a pass that worked, is said at once.
TEST(Loop, AFailureThatRepeatsIsSaidAtABoundedRate) {
  LoggedLines logged;
  std::atomic<int> n{0};
  const Loop::Options o = Failing(logged, "listener reconcile", 1h);
  // Passes 1-20 fail alike, 21-30 fail otherwise, 31 works, 32 on fail as the first did.
  Loop loop(Ctx(), o, [&](const Ctx&) {
    const int i = ++n;
    if (i <= 20) throw Error("database disk image is malformed");
    if (i <= 30) throw Error("database is locked");
    if (i > 31) throw Error("database disk image is malformed");
  });
  EXPECT_TRUE(Eventually([&] { return n >= 60; }));
  loop.Stop();
  EXPECT_EQ(logged.get(), (std::vector<std::string>{"listener reconcile: database disk image is malformed",
                                                    "listener reconcile: database is locked",
                                                    "listener reconcile: database disk image is malformed"}));
}

// Said again once the wait is over, with how many failures went unsaid since.
TEST(Loop, AFailureSaidAgainCountsTheFailuresLeftUnsaid) {
  LoggedLines logged;
  std::atomic<int> n{0};
  Loop::Options o = Failing(logged, "watch", 10min);
  // Each pass a minute later than the one before, whatever the real clock does.
  o.now = [&n] { return Loop::Clock::time_point() + n.load() * 1min; };
  Loop loop(Ctx(), o, [&](const Ctx&) {
    ++n;
    throw Error("broken");
  });
  EXPECT_TRUE(Eventually([&] { return n >= 15; }));
  loop.Stop();
  const auto lines = logged.get();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "watch: broken");
  EXPECT_EQ(lines[1], "watch: broken (failed so 9 more times since last said)");
}

TEST(Loop, FixedTimingDropsMissedTicksInsteadOfBursting) {
  std::atomic<int> n{0};
  Loop::Options o = Every(10ms);
  o.timing = Loop::Timing::Fixed;
  std::vector<std::chrono::steady_clock::time_point> starts;
  std::chrono::steady_clock::time_point first_end;
  std::mutex mu;
  Loop loop(Ctx(), o, [&](const Ctx&) {
    {
      std::lock_guard lk(mu);
      starts.push_back(std::chrono::steady_clock::now());
    }
    if (++n == 1) {
      std::this_thread::sleep_for(200ms);  // twenty ticks missed
      std::lock_guard lk(mu);
      first_end = std::chrono::steady_clock::now();
    }
  });
  ASSERT_TRUE(Eventually([&] { return n >= 4; }));
  loop.Stop();
  std::lock_guard lk(mu);
  // A catch-up would run the twenty missed passes back to back right after the long one;
  // dropping them leaves at most the one pending tick and the next on-phase one.
  int soon = 0;
  for (auto t : starts)
    if (t >= first_end && t - first_end < 5ms) ++soon;
  EXPECT_LE(soon, 2);
}

TEST(Loop, RefusesAPeriodOfZero) {
  EXPECT_THROW(Loop(Ctx(), Every(0ms), [](const Ctx&) {}), Error);
}

}  // namespace
}  // namespace brx
