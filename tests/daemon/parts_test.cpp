// The daemon's list of parts on its own: order, reverse stop, failures, skips, kicks by
// name, tagged logs and the stop source of its own.
#include "daemon/parts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/eventually.h"

namespace brx::daemon {
namespace {

using namespace std::chrono_literals;
using brx::testing::Eventually;

// The fixture records starts, stops and log lines from the Parts under test in one list, so each
// test can check their exact interleaving.
class PartsTest : public ::testing::Test {
 protected:
  // Locked because loops and tasks call back from their own threads.
  void Record(const std::string& event) {
    std::lock_guard lk(mu);
    events.push_back(event);
  }
  // Returns a copy taken under the lock, so callers can iterate while parts keep recording.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  // The Parts log function below stores lines with a "log " prefix; this looks for one whole line.
  bool Logged(const std::string& line) {
    for (const auto& e : Events())
      if (e == "log " + line) return true;
    return false;
  }
  // A service that records its start and stop, and throws from its start when told to.
  Service Recorded(const std::string& name, bool failStart = false) {
    return Service{.name = name,
                   .start =
                       [this, name, failStart](const Ctx&, const LogFn&) {
                         Record("start " + name);
                         if (failStart) throw Error("no such device");
                       },
                   .stop = [this, name] { Record("stop " + name); }};
  }

  std::mutex mu;
  std::vector<std::string> events;
  // Every line Parts logs goes through Record, so log lines take their place in the same sequence
  // as starts and stops.
  Parts parts{[this](std::string_view l) { Record("log " + std::string(l)); }};
};

// A start that throws Error is logged as "<name> error: <message>" and Start goes on. The part
// whose when returns false is neither started nor stopped. Stops run in reverse order and include
// the forwarder whose start failed. The second Stop adds nothing.
TEST_F(PartsTest, StartsInOrderStopsInReverseAndGoesOnAfterAFailure) {
  parts.Add(Recorded("store"));
  parts.Add(Recorded("forwarder", true));
  parts.Add(Service{.name = "skipped",
                    .start = [this](const Ctx&, const LogFn&) { Record("start skipped"); },
                    .stop = [this] { Record("stop skipped"); },
                    .when = [] { return false; }});
  parts.Add(Recorded("api"));
  EXPECT_EQ(parts.Names(), (std::vector<std::string>{"store", "forwarder", "skipped", "api"}));

  parts.Start(Ctx());
  parts.Stop();
  parts.Stop();  // a second stop does nothing
  EXPECT_EQ(Events(), (std::vector<std::string>{"start store", "start forwarder", "log forwarder error: no such device",
                                                "start api", "stop api", "stop forwarder", "stop store"}));
}

// firstDelay 0 makes the first pass run at start, and the one-hour period keeps the loop from
// running again on its own, so the second pass can only come from the kick. The kick function is
// taken before Start and used after it.
TEST_F(PartsTest, LoopRunsAtItsTurnAndIsKickedByName) {
  std::atomic<int> passes{0};
  parts.Add(LoopSpec{.name = "sampler",
                     .tag = "worker",
                     .firstDelay = 0ms,
                     .period = 1h,
                     .kickable = true,
                     .pass = [&](const Ctx&, const LogFn& log) {
                       if (++passes == 2) log("kicked pass");
                     }});
  parts.Add(LoopSpec{.name = "quiet", .firstDelay = 1h, .period = 1h, .pass = [](const Ctx&, const LogFn&) {}});
  auto kick = parts.KickFn("sampler");
  // Kick returns false before Start.
  EXPECT_FALSE(parts.Kick("sampler")) << "kicked before it runs";

  parts.Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return passes == 1; })) << "no pass at start";
  kick();
  EXPECT_TRUE(Eventually([&] { return passes == 2; })) << "the kick made no pass";
  // A line logged from inside a pass is prefixed with the loop's tag in brackets.
  EXPECT_TRUE(Eventually([&] { return Logged("[worker] kicked pass"); })) << "the pass's log carries its tag";
  EXPECT_FALSE(parts.Kick("quiet")) << "not kickable";
  EXPECT_FALSE(parts.Kick("nosuch"));
  parts.Stop();
  EXPECT_FALSE(parts.Kick("sampler")) << "kicked after the stop";
}

// TaskService takes a name, a tag, a body and an optional kick function; Kick("feeds") calls that
// function once and returns true.
TEST_F(PartsTest, TaskServiceRunsUntilStopAndLogsItsFailure) {
  std::atomic<bool> running{false};
  std::atomic<int> kicks{0};
  parts.Add(TaskService(
      "feeds", "dnsfeeds",
      [&](const Ctx& ctx, const LogFn&) {
        running = true;
        SleepFor(ctx, 1h);
        running = false;
      },
      [&] { ++kicks; }));
  // A task body that throws is logged as "[tag] name: message" and leaves the other parts running.
  parts.Add(TaskService("broken", "worker", [](const Ctx&, const LogFn&) { throw Error("disk full"); }));

  // The caller's context is never cancelled: the list's own stop source ends the task.
  parts.Start(Ctx());
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  EXPECT_TRUE(parts.Kick("feeds"));
  EXPECT_EQ(kicks, 1);
  EXPECT_TRUE(Eventually([&] { return Logged("[worker] broken: disk full"); })) << ::testing::PrintToString(Events());
  // Stop returns only after the sleeping task has woken and cleared running.
  parts.Stop();
  EXPECT_FALSE(running);
}

// A stop requested through the caller's token must reach the context each task receives, cutting
// its sleep short with Cancelled true.
TEST_F(PartsTest, CallersCancellationReachesEveryPart) {
  std::atomic<bool> cancelled{false};
  parts.Add(TaskService("waiter", "", [&](const Ctx& ctx, const LogFn&) {
    SleepFor(ctx, 1h);
    cancelled = ctx.Cancelled();
  }));
  std::stop_source caller;
  parts.Start(Ctx(caller.get_token()));
  caller.request_stop();
  EXPECT_TRUE(Eventually([&] { return cancelled.load(); }));
}

// A non-Error exception escapes Start. Before it does, the store that already started is stopped
// and the waiter task has ended. "never" is not started, and "faulty", which has no stop, records
// nothing.
TEST_F(PartsTest, AFaultOutOfAStartStopsWhatAlreadyRuns) {
  std::atomic<bool> running{false};
  parts.Add(Recorded("store"));
  parts.Add(TaskService("waiter", "", [&](const Ctx& ctx, const LogFn&) {
    running = true;
    SleepFor(ctx, 1h);
    running = false;
  }));
  parts.Add(Service{.name = "faulty", .start = [](const Ctx&, const LogFn&) { throw 42; }});
  parts.Add(Recorded("never"));

  // The caller never cancels; Start must not leave the waiter behind.
  EXPECT_THROW(parts.Start(Ctx()), int);
  EXPECT_FALSE(running);
  EXPECT_EQ(Events(), (std::vector<std::string>{"start store", "stop store"}));
}

// Add rejects with Error a name used twice, a loop given only a name and a pass, and a service
// without start.
TEST_F(PartsTest, WiringMistakesAreRefused) {
  parts.Add(Recorded("store"));
  EXPECT_THROW(parts.Add(Recorded("store")), Error);
  EXPECT_THROW(parts.Add(LoopSpec{.name = "spin", .pass = [](const Ctx&, const LogFn&) {}}), Error);
  EXPECT_THROW(parts.Add(Service{.name = "nostart"}), Error);

  // A kick asked for under a name no kickable part carries ends start-up before anything
  // starts.
  parts.KickFn("store");
  // A kick function asked for under a part that is not kickable makes Start throw Error before any
  // part starts.
  EXPECT_THROW(parts.Start(Ctx()), Error);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace brx::daemon
