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


TEST_F(LimiterTest, ALockedKeySaysHowLongItStaysLocked) {
  EXPECT_EQ(lim.LockedFor("k"), 0s);
  FailTimes("k", 5, 0s);
  EXPECT_EQ(lim.LockedFor("k"), 300s);
  clock.t += 299s + 500ms;
  EXPECT_EQ(lim.LockedFor("k"), 1s);  // rounded up: never 0 while still locked
  clock.t += 500ms;
  EXPECT_EQ(lim.LockedFor("k"), 0s);
}

constexpr const char* kGuesser = "203.0.113.7";

struct ThrottleTest : ::testing::Test {
  FakeClock clock;
  AccountThrottle th{clock.Fn()};
  void FailTimes(const std::string& account, int n, const std::string& from = kGuesser) {
    for (int i = 0; i < n; ++i) th.Fail(account, from);
  }
  bool Allowed(const std::string& account, const std::string& from = kGuesser) { return th.Allowed(account, from); }
  // How long the account waits after its last failure, to the second.
  std::chrono::seconds WaitOf(const std::string& account, const std::string& from = kGuesser) {
    const auto start = clock.t;
    std::chrono::seconds waited{0};
    while (!th.Allowed(account, from) && waited < 2h) {
      clock.t += 1s;
      waited += 1s;
    }
    clock.t = start;
    return waited;
  }
};

TEST_F(ThrottleTest, TheBackOffGrowsWithEachFailureUpToItsCap) {
  FailTimes("root", AccountThrottle::kFreeFailures - 1);
  EXPECT_TRUE(Allowed("root"));
  const std::chrono::seconds expected[] = {30s, 60s, 120s, 240s, 480s, 900s, 900s};
  for (auto want : expected) {
    th.Fail("root", kGuesser);
    EXPECT_EQ(WaitOf("root"), want);
    EXPECT_EQ(th.Wait("root", kGuesser), want);
  }
  // Another account is not held by root's failures.
  EXPECT_TRUE(Allowed("ops"));
}

// The owner's address never failed: it is heard at once while every guessing address waits.
// Each guessing address is heard again when the account's wait or its own mark runs out,
// whichever comes first; an IPv6 guesser is one address for its whole /64.
TEST_F(ThrottleTest, TheWaitHoldsOnlyTheAddressesThatFailed) {
  for (int i = 0; i < 40; ++i) th.Fail("root", fmt::format("198.51.100.{}", i));
  th.Fail("root", "2001:db8:1:2::1");
  EXPECT_GT(th.Wait("root", "198.51.100.0"), 0s);
  EXPECT_TRUE(Allowed("root", "192.0.2.1"));
  EXPECT_FALSE(Allowed("root", "2001:db8:1:2:ffff::9"));
  EXPECT_TRUE(Allowed("root", "2001:db8:1:3::1"));
  // A clean address that fails joins the held ones.
  th.Fail("root", "192.0.2.1");
  EXPECT_FALSE(Allowed("root", "192.0.2.1"));
  EXPECT_EQ(th.Wait("root", kGuesser), 0s);
  // While guesses go on the account keeps waiting; an address's mark may lapse first.
  clock.t += AccountThrottle::kAddressMemory - AccountThrottle::kMaxWait / 2;
  th.Fail("root", kGuesser);
  EXPECT_EQ(th.Wait("root", kGuesser), AccountThrottle::kMaxWait);
  EXPECT_EQ(th.Wait("root", "198.51.100.0"), AccountThrottle::kMaxWait / 2);
}

// The owner's success from one of the held addresses frees that address alone: the account
// keeps waiting for every other address guessing it, and its next failure doubles the wait.
TEST_F(ThrottleTest, ASuccessClearsOnlyItsOwnAddress) {
  for (int i = 0; i < AccountThrottle::kFreeFailures + 2; ++i) th.Fail("root", fmt::format("198.51.100.{}", i));
  const auto held = th.Wait("root", "198.51.100.1");
  ASSERT_GT(held, 0s);
  th.Success("root", "198.51.100.0");
  EXPECT_TRUE(Allowed("root", "198.51.100.0"));
  EXPECT_EQ(th.Wait("root", "198.51.100.1"), held);
  th.Fail("root", "198.51.100.0");
  EXPECT_EQ(th.Wait("root", "198.51.100.0"), 2 * held);
}

TEST_F(ThrottleTest, AnHourWithoutFailuresClearsIt) {
  FailTimes("ops", AccountThrottle::kFreeFailures + 1);
  clock.t += AccountThrottle::kForgetAfter;
  th.Fail("ops", kGuesser);
  EXPECT_TRUE(Allowed("ops"));
}

TEST_F(ThrottleTest, MadeUpNamesNeverGrowItPastTheCapAndAWaitingAccountStays) {
  FailTimes("root", AccountThrottle::kFreeFailures + 2);
  for (size_t i = 0; i < 3 * AccountThrottle::kMaxAccounts; ++i)
    th.Fail(fmt::format("{}-{}", std::string(1000, 'x'), i), kGuesser);
  EXPECT_LE(th.Size(), AccountThrottle::kMaxAccounts + 1);
  EXPECT_FALSE(Allowed("root"));
}

struct AddressBudgetTest : ::testing::Test {
  FakeClock clock;
  AddressBudget budget{clock.Fn()};
  using Standing = AddressBudget::Standing;
  // Takes units until one is refused: how many were taken.
  int TakeAll(const std::string& from) {
    int n = 0;
    while (budget.Take(from).wait == 0s && n < 1000) ++n;
    return n;
  }
};

// Ten checks at once are all one address gets, whatever names they carry; then one more
// every 30 s, and the refusal says when. A check that never ran costs nothing.
TEST_F(AddressBudgetTest, ABurstThenOneBackEveryThirtySeconds) {
  EXPECT_EQ(TakeAll(kGuesser), AddressBudget::kBurst);
  EXPECT_EQ(budget.Take(kGuesser).wait, 30s);
  clock.t += 29s;
  EXPECT_EQ(budget.Take(kGuesser).wait, 1s);
  clock.t += 1s;
  EXPECT_EQ(budget.Take(kGuesser).wait, 0s);
  EXPECT_EQ(budget.Take(kGuesser).wait, 30s);
  budget.GiveBack(kGuesser);
  EXPECT_EQ(budget.Take(kGuesser).wait, 0s);
  // Five minutes bring back ten, never more than the burst.
  clock.t += 1h;
  EXPECT_EQ(TakeAll(kGuesser), AddressBudget::kBurst);
  // Another address has a budget of its own.
  EXPECT_EQ(TakeAll("198.51.100.1"), AddressBudget::kBurst);
}

TEST_F(AddressBudgetTest, AnIPv6HostSpendsOneBudgetForItsWholeSlash64) {
  for (int i = 0; i < AddressBudget::kBurst; ++i)
    EXPECT_EQ(budget.Take(fmt::format("2001:db8:1:2::{:x}", i + 1)).wait, 0s) << i;
  EXPECT_GT(budget.Take("2001:db8:1:2:ffff:ffff:ffff:ffff").wait, 0s);
  EXPECT_EQ(budget.Take("2001:db8:1:3::1").wait, 0s);
}

// A first try is clean; the next within a minute tries again; a failure (a wrong password or
// a made-up name alike) stands behind both for an hour, however the units refill, until the
// address signs in: then it is known, ahead of everyone, until it fails again.
TEST_F(AddressBudgetTest, HowAnAddressStands) {
  const std::string owner = "192.0.2.10";
  EXPECT_EQ(budget.StandingOf(owner), Standing::Clean);
  EXPECT_EQ(budget.Take(owner).standing, Standing::Clean);
  EXPECT_EQ(budget.Take(owner).standing, Standing::Retrying);
  clock.t += AddressBudget::kRetryWithin;
  EXPECT_EQ(budget.Take(owner).standing, Standing::Clean);
  budget.Failed(owner);
  EXPECT_EQ(budget.StandingOf(owner), Standing::Failed);
  clock.t += AddressBudget::kRefill * AddressBudget::kBurst;
  EXPECT_EQ(budget.Take(owner).standing, Standing::Failed);
  budget.Succeeded(owner);
  EXPECT_EQ(budget.StandingOf(owner), Standing::Known);
  EXPECT_EQ(budget.Take(owner).standing, Standing::Known);
  budget.Failed(owner);
  EXPECT_EQ(budget.StandingOf(owner), Standing::Failed);
  clock.t += AddressBudget::kFailMemory;
  EXPECT_EQ(budget.StandingOf(owner), Standing::Known);
  clock.t += AddressBudget::kKnownFor;
  EXPECT_EQ(budget.StandingOf(owner), Standing::Clean);
  // Another address's failure is its own.
  budget.Failed(kGuesser);
  EXPECT_EQ(budget.StandingOf(kGuesser), Standing::Failed);
  EXPECT_EQ(budget.StandingOf("198.51.100.1"), Standing::Clean);
}

// A flood of addresses, each spending a unit, leaves the record bounded; one that was shed
// only starts again with a full budget.
TEST_F(AddressBudgetTest, AFloodOfAddressesStaysUnderTheCap) {
  for (size_t i = 0; i < 3 * AddressBudget::kMaxAddresses; ++i)
    budget.Take(fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255));
  EXPECT_LE(budget.Size(), AddressBudget::kMaxAddresses + 1);
}

}  // namespace
}  // namespace brx::auth
