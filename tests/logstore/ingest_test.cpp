#include <gtest/gtest.h>

#include "logstore/nflog.h"

namespace brx::logstore {
namespace {

TEST(IngestQueue, TheBoundFollowsTheMemoryBudget) {
  struct Case {
    int64_t budget;
    size_t rows;
  } cases[] = {
      {0, 4096},                        // no budget known: the floor
      {128ll << 20, 8192},              // 128 MiB: 2 MiB of queue
      {int64_t{1024} * 1048576 * 35 / 100, 22937},  // the default budget of a 1 GiB box
      {8ll << 30, 65536},               // large boxes stop at the cap
  };
  for (const auto& c : cases) EXPECT_EQ(TrafficIngest::QueueRowsFor(c.budget), c.rows) << c.budget;
}

}  // namespace
}  // namespace brx::logstore
