#include "auth/limiter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brx::auth {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Limiter::Clock::time_point t{std::chrono::hours(1000)};
  Limiter::NowFn Fn() {
    return [this] { return t; };
  }
};

struct LimiterTest : ::testing::Test {
  FakeClock clock;
  Limiter lim{5, 5min, clock.Fn()};
  void FailTimes(const std::string& key, int n, std::chrono::seconds gap = 1s) {
    for (int i = 0; i < n; ++i) {
      lim.Fail(key);
      clock.t += gap;
    }
  }
};

TEST_F(LimiterTest, FifthFailureWithinAMinuteLocksForFiveMinutes) {
  FailTimes("u@1", 4);
  EXPECT_TRUE(lim.Allowed("u@1"));
  lim.Fail("u@1");
  const auto lockedAt = clock.t;
  EXPECT_FALSE(lim.Allowed("u@1"));
  clock.t = lockedAt + 5min - 1s;
  EXPECT_FALSE(lim.Allowed("u@1"));
  clock.t = lockedAt + 5min;
  EXPECT_TRUE(lim.Allowed("u@1"));
  // The passed lockout cleared the key: four new failures do not lock again.
  FailTimes("u@1", 4);
  EXPECT_TRUE(lim.Allowed("u@1"));
}

TEST_F(LimiterTest, FailuresOlderThanSixtySecondsNoLongerCount) {
  FailTimes("u@1", 4, 20s);  // at 0, 20, 40, 60 s; the clock is now at 80 s
  lim.Fail("u@1");           // the one at 0 s and 20 s have left the window
  EXPECT_TRUE(lim.Allowed("u@1"));
  FailTimes("u@1", 1, 0s);
  EXPECT_TRUE(lim.Allowed("u@1"));
  lim.Fail("u@1");
  EXPECT_FALSE(lim.Allowed("u@1"));
}

TEST_F(LimiterTest, ExactlySixtySecondsOldIsOutside) {
  lim.SetPerMin(2);
  lim.Fail("k");
  clock.t += 60s;
  lim.Fail("k");
  EXPECT_TRUE(lim.Allowed("k"));
}

TEST_F(LimiterTest, KeysAreCountedSeparatelyAndSuccessClears) {
  FailTimes("u@1", 4);
  FailTimes("u@2", 4);
  FailTimes("v@1", 4);
  lim.Success("u@1");
  FailTimes("u@1", 4);
  EXPECT_TRUE(lim.Allowed("u@1"));
  lim.Fail("u@2");
  EXPECT_FALSE(lim.Allowed("u@2"));
  EXPECT_TRUE(lim.Allowed("v@1"));
}

TEST_F(LimiterTest, SetPerMinIgnoresZeroAndNegative) {
  lim.SetPerMin(3);
  lim.SetPerMin(0);
  lim.SetPerMin(-2);
  FailTimes("k", 2);
  EXPECT_TRUE(lim.Allowed("k"));
  lim.Fail("k");
  EXPECT_FALSE(lim.Allowed("k"));
}

TEST_F(LimiterTest, StaleKeysArePrunedButLockoutsStay) {
  FailTimes("victim@1", 5, 0s);
  for (int i = 0; i < 20000; ++i) {
    lim.Fail(fmt::format("spray@10.0.{}.{}", i / 256, i % 256));
    clock.t += 10ms;
  }
  // 20000 keys over 200 s: only the last minute's failures (and the lockout) can remain.
  EXPECT_LE(lim.Size(), 2 * 6000u + 2);
  clock.t = Limiter::Clock::time_point{std::chrono::hours(1000)} + 4min;
  EXPECT_FALSE(lim.Allowed("victim@1"));
}

TEST_F(LimiterTest, AFloodWithinOneMinuteStaysUnderTheCap) {
  for (size_t i = 0; i < 3 * Limiter::kMaxKeys; ++i) lim.Fail(fmt::format("u@{}", i));
  EXPECT_LE(lim.Size(), Limiter::kMaxKeys);
  // Locking still works after the flood was shed.
  std::string last = fmt::format("u@{}", 3 * Limiter::kMaxKeys - 1);
  FailTimes(last, 5, 0s);
  EXPECT_FALSE(lim.Allowed(last));
}


struct ThrottleTest : ::testing::Test {
  FakeClock clock;
  AccountThrottle th{clock.Fn()};
  void FailTimes(const std::string& account, int n) {
    for (int i = 0; i < n; ++i) th.Fail(account);
  }
  // How long the account waits after its last failure, to the second.
  std::chrono::seconds WaitOf(const std::string& account) {
    const auto start = clock.t;
    std::chrono::seconds waited{0};
    while (!th.Allowed(account) && waited < 2h) {
      clock.t += 1s;
      waited += 1s;
    }
    clock.t = start;
    return waited;
  }
};

TEST_F(ThrottleTest, TheBackOffGrowsWithEachFailureUpToItsCap) {
  FailTimes("root", AccountThrottle::kFreeFailures - 1);
  EXPECT_TRUE(th.Allowed("root"));
  const std::chrono::seconds expected[] = {30s, 60s, 120s, 240s, 480s, 900s, 900s};
  for (auto want : expected) {
    th.Fail("root");
    EXPECT_EQ(WaitOf("root"), want);
  }
  // Another account is not held by root's failures.
  EXPECT_TRUE(th.Allowed("ops"));
}

TEST_F(ThrottleTest, ASuccessOrAnHourWithoutFailuresClearsIt) {
  FailTimes("root", AccountThrottle::kFreeFailures + 3);
  EXPECT_FALSE(th.Allowed("root"));
  th.Success("root");
  EXPECT_TRUE(th.Allowed("root"));
  // Counting starts again from nothing: the free failures are free again.
  FailTimes("root", AccountThrottle::kFreeFailures - 1);
  EXPECT_TRUE(th.Allowed("root"));

  FailTimes("ops", AccountThrottle::kFreeFailures + 1);
  clock.t += AccountThrottle::kForgetAfter;
  th.Fail("ops");
  EXPECT_TRUE(th.Allowed("ops"));
}

TEST_F(ThrottleTest, MadeUpNamesNeverGrowItPastTheCapAndAWaitingAccountStays) {
  FailTimes("root", AccountThrottle::kFreeFailures + 2);
  for (size_t i = 0; i < 3 * AccountThrottle::kMaxAccounts; ++i)
    th.Fail(fmt::format("{}-{}", std::string(1000, 'x'), i));
  EXPECT_LE(th.Size(), AccountThrottle::kMaxAccounts + 1);
  EXPECT_FALSE(th.Allowed("root"));
}

}  // namespace
}  // namespace brx::auth
