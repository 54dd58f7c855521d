/*
 * Checks the RAM probe, which reads a meminfo-style file, and the domain ceiling derived from that
 * RAM. It also checks the inverse model, which gives the memory a domain count needs; the cases
 * pin the floor and the slope.
 */
#include "capacity/capacity.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/tempdir.h"

namespace brx::capacity {
namespace {

TEST(Capacity, RamProbeAndCeilings) {
  testing::TempDir dir;
  const std::string meminfo = dir.File("meminfo");
  // Only the first MemTotal line counts: 1048576 kB / 1024 gives 1024 MiB, and the later 1 kB line
  // does not override it.
  std::ofstream(meminfo) << "MemFree:          123 kB\nMemTotal:        1048576 kB\nMemTotal: 1 kB\n";
  EXPECT_EQ(RAMMB(meminfo), 1024);
  EXPECT_EQ(SafeCeiling(RAMMB(meminfo)), 2096000);

  EXPECT_EQ(RAMMB(dir.File("missing")), 2048);
  EXPECT_EQ(SafeCeiling(RAMMB(dir.File("missing"))), 6192000);

  std::ofstream(meminfo, std::ios::trunc) << "MemFree: 12 kB\n";
  EXPECT_EQ(RAMMB(meminfo), 2048) << "no MemTotal line";
}

TEST(Capacity, SmallBoxesGetTheFloorAndTheModelRoundTrips) {
  struct Case {
    int64_t ram, ceiling;
  } cases[] = {{400, 100000}, {524, 100000}, {525, 100000}, {526, 104000}, {1024, 2096000}, {2048, 6192000}};
  for (const auto& c : cases) EXPECT_EQ(SafeCeiling(c.ram), c.ceiling) << c.ram << " MiB";

  EXPECT_EQ(MemMBForDomains(100000), 525);
  EXPECT_EQ(MemMBForDomains(2096000), 1024);
  EXPECT_EQ(MemMBForDomains(3999), 500);
  EXPECT_EQ(RAMForDomainsMB(6192000), MemMBForDomains(6192000));
}

}  // namespace
}  // namespace brx::capacity
