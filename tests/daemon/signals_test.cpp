// The real signals of the process: the first SIGTERM cancels, later ones are absorbed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "daemon/signals.h"
#include "support/eventually.h"

namespace brx::daemon {
namespace {

using brx::testing::Eventually;

TEST(StopSignals, FirstCancelsLaterAreAbsorbed) {
  // This executable starts no thread before this line, so the block covers every thread.
  BlockStopSignals();
  std::stop_source stop;
  {
    StopSignalWaiter waiter(stop);
    ASSERT_FALSE(stop.stop_requested());
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(Eventually([&] { return stop.stop_requested(); }));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(Eventually([&] { return waiter.Received() == 3; })) << waiter.Received();
  }
  // Still here: neither later signal ended the process, and the waiter let itself be joined.
  SUCCEED();
}

TEST(StopSignals, WaiterEndsWithoutAnySignal) {
  std::stop_source stop;
  { StopSignalWaiter waiter(stop); }
  EXPECT_FALSE(stop.stop_requested());
}

}  // namespace
}  // namespace brx::daemon
