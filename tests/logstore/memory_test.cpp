// The reads of a large day stay within a bound on memory: C++ allocations are counted by
// the replaced global operator new of this executable, SQLite's by its own high-water mark.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "support/log_store.h"
#include "common/timefmt.h"
#include "logstore/store.h"
#include "support/tempdir.h"

namespace {

std::atomic<int64_t> gLive{0}, gPeak{0};
constexpr size_t kHeader = alignof(std::max_align_t);

void* counted(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  int64_t live = gLive.fetch_add(int64_t(n)) + int64_t(n);
  for (int64_t peak = gPeak.load(); live > peak && !gPeak.compare_exchange_weak(peak, live);) {
  }
  return static_cast<char*>(p) + kHeader;
}
void uncounted(void* p) {
  if (!p) return;
  void* base = static_cast<char*>(p) - kHeader;
  gLive.fetch_sub(int64_t(*static_cast<size_t*>(base)));
  std::free(base);
}

// Peak of live C++ bytes since the last call, above what was live then.
int64_t ResetPeak() {
  int64_t live = gLive.load();
  gPeak.store(live);
  return live;
}

}  // namespace

void* operator new(size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }

namespace brx::logstore {
namespace {

constexpr int kRows = 200000;
constexpr int64_t kBound = 4 << 20;  // a few MiB, whatever the day's size

struct MemoryTest : ::testing::Test {
  static void SetUpTestSuite() {
    tmp = new brx::testing::TempDir;
    day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    Options o;
    o.MinFreeBytes = 0;
    auto s = Store::Open(tmp->File("logs"), o);
    std::vector<TrafficRow> batch;
    for (int i = 0; i < kRows; ++i) {
      batch.push_back(TrafficRow{day + std::chrono::microseconds(i * 100), i % 1000 == 0 ? "DNAT" : "DROP",
                                 "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                     std::to_string(i % 256),
                                 1000 + i % 5000, "198.51.100.2", 443, "TCP", "brx-DROP geoip"});
      if (batch.size() == 10000) {
        ASSERT_EQ(s->WriteTrafficBatch(batch), batch.size());
        batch.clear();
      }
    }
  }
  static void TearDownTestSuite() { delete tmp; }

  std::unique_ptr<Store> s = Store::Open(tmp->File("logs"), brx::testing::LogStoreWithoutDiskFloor());
  static brx::testing::TempDir* tmp;
  static SysTime day;
};
brx::testing::TempDir* MemoryTest::tmp = nullptr;
SysTime MemoryTest::day;

// Runs fn and returns its peak C++ and SQLite memory above what was in use before.
std::pair<int64_t, int64_t> Measure(const std::function<void()>& fn) {
  const int64_t base = ResetPeak();
  const int64_t sqlBase = sqlite3_memory_used();
  sqlite3_memory_highwater(1);
  fn();
  // Without SQLite's memory statistics its half of the bound would pass for nothing.
  EXPECT_GT(sqlite3_memory_highwater(0), 0);
  const std::pair<int64_t, int64_t> peaks{gPeak.load() - base, sqlite3_memory_highwater(0) - sqlBase};
  ::testing::Test::RecordProperty("peak_cpp_bytes", std::to_string(peaks.first));
  ::testing::Test::RecordProperty("peak_sqlite_bytes", std::to_string(peaks.second));
  return peaks;
}

TEST_F(MemoryTest, RecentDeepInADayReadsThroughACursor) {
  std::vector<Row> page;
  auto [cpp, sql] = Measure([&] { page = s->Recent(kTraffic, "", 100, kRows - 150); });
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(AsStr(page.front()[2]), "10.0.0.149");
  EXPECT_EQ(AsStr(page.back()[2]), "10.0.0.50");
  EXPECT_LT(cpp, kBound);
  EXPECT_LT(sql, kBound);

  // A filter that matches the day's oldest rows only.
  std::tie(cpp, sql) = Measure([&] { page = s->Recent(kTraffic, "dnat", 500, 190); });
  ASSERT_EQ(page.size(), 10u);
  EXPECT_EQ(AsStr(page.back()[0]), formatTS(day));
  EXPECT_LT(cpp, kBound);
  EXPECT_LT(sql, kBound);
}

TEST_F(MemoryTest, ExportOfAHundredThousandRowsStreams) {
  const std::string out = tmp->File("export.csv");
  auto [cpp, sql] = Measure([&] { s->Export(kTraffic, "", day, day + std::chrono::hours(24), out); });
  std::ifstream in(out);
  size_t lines = 0;
  for (std::string l; std::getline(in, l);) ++lines;
  EXPECT_EQ(lines, size_t(kSearchMaxRows) + 1);
  EXPECT_LT(cpp, kBound);
  EXPECT_LT(sql, kBound);
}

}  // namespace
}  // namespace brx::logstore
