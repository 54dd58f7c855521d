#include "auth/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "common/fsutil.h"
#include "support/tempdir.h"

namespace brx::auth {
namespace {

// A v2 hierarchy under a temporary root: the group of /proc/self/cgroup, its parents, and
// the quota each sets.
struct CgroupTree : ::testing::Test {
  brx::testing::TempDir tmp;
  std::string root = tmp.File("cgroup");
  void Group(const std::string& path, const std::string& cpuMax = "") {
    fs::MakeDirs(root + path, 0755);
    if (!cpuMax.empty()) fs::WriteFileAtomic(root + path + "/cpu.max", cpuMax + "\n", 0644);
  }
};

TEST_F(CgroupTree, TheTightestQuotaAlongTheGroupAndItsParentsCounts) {
  const std::string self = "1:cpu:/ignored\n0::/system.slice/brx.service\n";
  Group("/system.slice/brx.service", "max 100000");
  EXPECT_EQ(CgroupCPULimit(self, {root}), std::nullopt);
  Group("/system.slice", "250000 100000");
  EXPECT_DOUBLE_EQ(*CgroupCPULimit(self, {root}), 2.5);
  Group("/system.slice/brx.service", "50000 100000");
  EXPECT_DOUBLE_EQ(*CgroupCPULimit(self, {root}), 0.5);
  // The first root that holds the group is read (a hybrid box mounts v2 elsewhere).
  EXPECT_DOUBLE_EQ(*CgroupCPULimit(self, {tmp.File("none"), root}), 0.5);
  // No v2 line, a group that is not there, or a file that is not a quota: no limit.
  EXPECT_EQ(CgroupCPULimit("1:cpu:/\n", {root}), std::nullopt);
  EXPECT_EQ(CgroupCPULimit("0::/elsewhere\n", {root}), std::nullopt);
  Group("/junk", "lots 100000");
  EXPECT_EQ(CgroupCPULimit("0::/junk", {root}), std::nullopt);
}

TEST(UsableCPUs, TheAffinityCutToTheQuotaRoundedUp) {
  EXPECT_EQ(UsableCPUs(16, std::nullopt), 16);
  EXPECT_EQ(UsableCPUs(16, 2.0), 2);
  EXPECT_EQ(UsableCPUs(16, 1.5), 2);
  EXPECT_EQ(UsableCPUs(2, 8.0), 2);
  EXPECT_EQ(UsableCPUs(4, 0.2), 1);
  EXPECT_EQ(UsableCPUs(0, std::nullopt), 1);
}

// A thread pinned to one CPU counts one, whatever the box has.
TEST(UsableCPUs, APinnedThreadCountsItsOwnCPUs) {
  int seen = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    seen = UsableCPUs();
  }).join();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace brx::auth
