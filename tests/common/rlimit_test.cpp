#include "common/rlimit.h"
#include "support/skip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace brx {
namespace {

// Lowers the soft limit for the test and puts the original back afterwards.
class FileLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0); }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlimit saved_{};
};

TEST_F(FileLimitTest, RaisesSoftToHard) {
  if (saved_.rlim_max != RLIM_INFINITY && saved_.rlim_max <= 256) BRX_SKIP(kMachineLacks) << "hard limit too low to lower";
  rlimit low = saved_;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(CurrentFileLimit().soft, 256u);

  const FileLimit got = RaiseFileLimit();
  EXPECT_GT(got.soft, 256u);
  if (saved_.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(got.soft, static_cast<uint64_t>(saved_.rlim_max));
  }
  EXPECT_EQ(got.hard, saved_.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(saved_.rlim_max));
  EXPECT_EQ(CurrentFileLimit().soft, got.soft);
  // Already at the hard limit: nothing changes.
  EXPECT_EQ(RaiseFileLimit().soft, got.soft);
}

}  // namespace
}  // namespace brx
