/*
 * Exercises the writing side of Store. Each stream gets one SQLite file per UTC day, plus numbered
 * .partN.db files once a size cap is reached. The tests also cover the stored columns, journal
 * mode and indexes, recovery from day files that cannot be opened or that refuse inserts, the
 * free-space floor that drops and counts rows, concurrent writers, and the time formatting
 * helpers. Each test opens a Store over a temporary directory and writes rows through it. Most
 * then close the store, or let it leave scope, before counting rows in the files with SQLiteCpp.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/log_store.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "logstore/store.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace brx::logstore {
namespace {

// Parses an RFC 3339 literal into the instants the tests write.
SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Only the time and the reason vary; the reason is where Pad puts its bulk.
TrafficRow Traffic(SysTime t, std::string reason = "brx-DROP geoip") {
  return TrafficRow{t, "DROP", "203.0.113.7", 1234, "198.51.100.2", 22, "TCP", std::move(reason)};
}

DNSRow Dns(SysTime t) { return DNSRow{t, "192.168.1.10", "example.com", "A", "blocked", "ads"}; }

// A pad that makes one row worth ~300 KiB, so a 1 MiB cap is crossed in a few writes.
std::string Pad() { return std::string(300 * 1024, 'x'); }

// Counts the rows of table in the file, opened read-only. The table name comes from the test
// literals.
int64_t Rows(const std::string& path, const char* table) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  return db.execAndGet(std::string("SELECT count(*) FROM ") + table).getInt64();
}

// The fixture does not create dir; Store::Open does, as the first test checks.
struct StoreTest : ::testing::Test {
  brx::testing::TempDir tmp;
  std::string dir = tmp.File("logs");
  std::string File(const std::string& name) const { return dir + "/" + name; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(File(name)); }
};

// Open creates the missing parents a/b with mode 0750. It writes no day file until a row arrives
// and starts with no size caps.
TEST_F(StoreTest, OpenCreatesDirectoryAndNoFiles) {
  auto s = Store::Open(dir + "/a/b", brx::testing::LogStoreWithoutDiskFloor());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/a/b"));
  EXPECT_EQ(s->SizeCapMB(), 0);
  EXPECT_TRUE(s->Caps().empty());
}

// The error names the path and carries the system's reason text.
TEST_F(StoreTest, OpenFailsUnderAFile) {
  std::ofstream(tmp.File("plain")) << "x";
  try {
    Store::Open(tmp.File("plain") + "/logs", brx::testing::LogStoreWithoutDiskFloor());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "logstore: mkdir " + tmp.File("plain") + "/logs: Not a directory");
  }
}

TEST_F(StoreTest, RowsLandInTheirDayFileWithExactColumns) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  // The fraction .1200009 is stored as .120000: truncated to microseconds, not rounded, since
  // rounding would give .120001.
  s->WriteTraffic(Traffic(At("2026-03-01T07:05:09.1200009Z")));
  // Zero ports and empty protocol and reason texts make the second row. They are checked below as
  // stored 0 and empty text rather than NULL.
  s->WriteTraffic(TrafficRow{At("2026-03-01T08:00:00Z"), "ACCEPT", "::1", 0, "::2", 0, "", ""});
  s->WriteDNS(Dns(At("2026-03-01T23:59:59.999999Z")));
  s->Close();

  SQLite::Database db(File("traffic-2026-03-01.db"), SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT ts_utc,action,src_ip,src_port,dst_ip,dst_port,proto,reason FROM traffic ORDER BY id");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "2026-03-01T07:05:09.120000Z");  // truncated to microseconds
  EXPECT_EQ(q.getColumn(1).getString(), "DROP");
  EXPECT_EQ(q.getColumn(2).getString(), "203.0.113.7");
  EXPECT_EQ(q.getColumn(3).getInt64(), 1234);
  EXPECT_EQ(q.getColumn(4).getString(), "198.51.100.2");
  EXPECT_EQ(q.getColumn(5).getInt64(), 22);
  EXPECT_EQ(q.getColumn(6).getString(), "TCP");
  EXPECT_EQ(q.getColumn(7).getString(), "brx-DROP geoip");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(3).getInt64(), 0);
  EXPECT_FALSE(q.getColumn(6).isNull()) << "empty text is stored as empty text";
  EXPECT_EQ(q.getColumn(6).getString(), "");

  SQLite::Database dns(File("dns-2026-03-01.db"), SQLite::OPEN_READONLY);
  SQLite::Statement d(dns, "SELECT ts_utc,client_ip,qname,qtype,verdict,category FROM dns");
  ASSERT_TRUE(d.executeStep());
  EXPECT_EQ(d.getColumn(0).getString(), "2026-03-01T23:59:59.999999Z");
  EXPECT_EQ(d.getColumn(5).getString(), "ads");

  // Each day file uses WAL journaling and gets three indexes on traffic: destination, source and
  // timestamp.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  std::vector<std::string> idx;
  SQLite::Statement i(db, "SELECT name FROM sqlite_master WHERE type='index' ORDER BY name");
  while (i.executeStep()) idx.push_back(i.getColumn(0).getString());
  EXPECT_EQ(idx, (std::vector<std::string>{"idx_traffic_dst", "idx_traffic_src", "idx_traffic_ts"}));
}

// A zero SysTime is replaced by the time of the write. The stored text is truncated to
// microseconds, so the lower bound is floored to match.
TEST_F(StoreTest, ZeroTimeIsTheTimeOfTheWrite) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  auto before = std::chrono::system_clock::now();
  s->WriteTraffic(Traffic(SysTime{}));
  auto after = std::chrono::system_clock::now();
  s->Close();
  // The file of today (or of tomorrow, when the test straddles midnight UTC).
  std::string path = File("traffic-" + dayOf(before) + ".db");
  // When the test crosses midnight UTC, the row lands in the file named after the later day.
  if (!std::filesystem::exists(path)) path = File("traffic-" + dayOf(after) + ".db");
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  std::string ts = db.execAndGet("SELECT ts_utc FROM traffic").getString();
  auto t = ParseRFC3339(ts);
  ASSERT_TRUE(t) << ts;
  EXPECT_GE(*t, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(*t, after);
}

// Traffic rows at 23:59:59 and 23:59:59.999 go to 03-01, those at 00:00:00.5 and 00:00:01 go to
// 03-02, which makes two each. The late row returns to the old day's file after the switch. Both
// DNS rows fall on 03-01, so no DNS file for 03-02 appears.
TEST_F(StoreTest, DayRolloverPerStreamAndLateRows) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  s->WriteDNS(Dns(At("2026-03-01T23:00:00Z")));
  s->WriteTraffic(Traffic(At("2026-03-01T23:59:59Z")));
  s->WriteTraffic(Traffic(At("2026-03-02T00:00:00.5Z")));
  s->WriteTraffic(Traffic(At("2026-03-01T23:59:59.999Z")));  // late row of the old day
  s->WriteTraffic(Traffic(At("2026-03-02T00:00:01Z")));
  s->WriteDNS(Dns(At("2026-03-01T23:30:00Z")));  // dns kept its own day's writer
  s->Close();
  EXPECT_EQ(Rows(File("traffic-2026-03-01.db"), "traffic"), 2);
  EXPECT_EQ(Rows(File("traffic-2026-03-02.db"), "traffic"), 2);
  EXPECT_EQ(Rows(File("dns-2026-03-01.db"), "dns"), 2);
  EXPECT_FALSE(Exists("dns-2026-03-02.db"));
}

// Three runs of two rows each append to one file, giving 6, so opening an existing day file keeps
// its rows.
TEST_F(StoreTest, ReopeningAnExistingFileKeepsItsRows) {
  const SysTime t = At("2026-03-01T10:00:00Z");
  for (int run = 0; run < 3; ++run) {
    auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
    s->WriteTraffic(Traffic(t));
    s->WriteTraffic(Traffic(t + 1s));
  }
  EXPECT_EQ(Rows(File("traffic-2026-03-01.db"), "traffic"), 6);
}

// SetCaps(1, {}) sets a 1 MiB cap with no per-stream overrides. Twelve rows of about 300 KiB must
// spread over part 0 and at least parts 1 and 2.
TEST_F(StoreTest, CapRollsToTheNextPart) {
  const SysTime t = At("2026-03-01T10:00:00Z");
  {
    auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
    s->SetCaps(1, {});
    for (int i = 0; i < 12; ++i) s->WriteTraffic(Traffic(t + std::chrono::seconds(i), Pad()));
  }
  // Roughly three 300 KiB rows and their index entries per MiB part.
  EXPECT_TRUE(Exists("traffic-2026-03-01.db"));
  EXPECT_TRUE(Exists("traffic-2026-03-01.part1.db"));
  // highestPart reads file names, so a fresh store sees the parts the first one made.
  const int highest = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor())->highestPart("traffic", "2026-03-01");
  ASSERT_GE(highest, 2);
  int64_t total = Rows(File("traffic-2026-03-01.db"), "traffic");
  for (int p = 1; p <= highest; ++p) {
    const std::string name = "traffic-2026-03-01.part" + std::to_string(p) + ".db";
    total += Rows(File(name), "traffic");
    if (p < highest) {
      // Every part below the highest must have reached 1 MiB on disk before the writer moved on.
      EXPECT_GE(onDiskSize(File(name)), 1 << 20) << name << " rolled before its cap";
    }
  }
  EXPECT_EQ(total, 12);

}

// Four empty database files stand for parts 0–3. The first write after opening goes into the
// highest, part 3, which gets its table then.
TEST_F(StoreTest, RestartContinuesInTheHighestPartOrPastItWhenFull) {
  const SysTime t = At("2026-03-01T10:00:00Z");
  std::filesystem::create_directories(dir);
  for (const char* name : {"traffic-2026-03-01.db", "traffic-2026-03-01.part1.db", "traffic-2026-03-01.part2.db",
                           "traffic-2026-03-01.part3.db"})
    SQLite::Database(File(name), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  {
    auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
    s->SetCaps(1, {});
    s->WriteTraffic(Traffic(t));
  }
  EXPECT_EQ(Rows(File("traffic-2026-03-01.part3.db"), "traffic"), 1);
  {
    // Fill part 3 past the cap behind the store's back, as an earlier run would have.
    SQLite::Database db(File("traffic-2026-03-01.part3.db"), SQLite::OPEN_READWRITE);
    // The omitted columns are left NULL. One 1100 KiB value pushes part 3 past the 1 MiB cap by
    // itself.
    SQLite::Statement ins(db, "INSERT INTO traffic(ts_utc,action,src_ip,dst_ip,reason) VALUES('x','DROP','a','b',?)");
    ins.bind(1, std::string(1100 * 1024, 'y'));
    ins.exec();
  }
  {
    auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
    s->SetCaps(1, {});
    s->WriteTraffic(Traffic(t));
  }
  // Part 3 counts the first row and the injected one. The restarted store finds part 3 over its
  // cap and writes into part 4.
  EXPECT_EQ(Rows(File("traffic-2026-03-01.part3.db"), "traffic"), 2);
  EXPECT_EQ(Rows(File("traffic-2026-03-01.part4.db"), "traffic"), 1);
}

// Only names of the form <stream>-<day>.partN.db with a numeric N count. part10 beats part2 by
// number, and the -wal file, partx, the other day and the other stream are ignored. A day with no
// files gives 0.
TEST_F(StoreTest, HighestPartReadsOnlyNumberedNames) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  for (const char* name : {"traffic-2026-03-01.db", "traffic-2026-03-01.part2.db", "traffic-2026-03-01.part10.db",
                           "traffic-2026-03-01.part11.db-wal", "traffic-2026-03-01.partx.db",
                           "traffic-2026-03-02.part40.db", "dns-2026-03-01.part30.db"})
    std::ofstream(File(name)) << "";
  EXPECT_EQ(s->highestPart("traffic", "2026-03-01"), 10);
  EXPECT_EQ(s->highestPart("dns", "2026-03-01"), 30);
  EXPECT_EQ(s->highestPart("dns", "2026-03-05"), 0);
  EXPECT_EQ(s->filePath("traffic", "2026-03-01", 0), File("traffic-2026-03-01.db"));
  EXPECT_EQ(s->filePath("traffic", "2026-03-01", 7), File("traffic-2026-03-01.part7.db"));
}

TEST_F(StoreTest, PerStreamCapOfZeroNeverRolls) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  // A per-stream cap of 0 for dns overrides the global 1 MiB, so DNS stays in one file while
  // traffic rolls.
  s->SetCaps(1, {{"dns", 0}});
  const SysTime t = At("2026-03-01T10:00:00Z");
  for (int i = 0; i < 8; ++i) {
    DNSRow r = Dns(t);
    r.QName = Pad();
    s->WriteDNS(r);
    s->WriteTraffic(Traffic(t, Pad()));
  }
  EXPECT_EQ(s->highestPart("dns", "2026-03-01"), 0);
  EXPECT_GE(s->highestPart("traffic", "2026-03-01"), 1);
  EXPECT_EQ(Rows(File("dns-2026-03-01.db"), "dns"), 8);
}

// After one 300 KiB row, a directory is placed at part 1's path. When the cap is reached, opening
// part 1 fails. Every later write must then throw rather than go to part 0 through its closed
// handle. Of the 10 writes, each is either stored in part 0 or counted as a failure.
TEST_F(StoreTest, FailedRollNeverWritesThroughAClosedHandle) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  s->SetCaps(1, {});
  const SysTime t = At("2026-03-01T10:00:00Z");
  s->WriteTraffic(Traffic(t, Pad()));
  // A directory where part 1 should go makes its open fail.
  std::filesystem::create_directories(File("traffic-2026-03-01.part1.db"));
  int failures = 0;
  for (int i = 1; i < 10; ++i) {
    try {
      s->WriteTraffic(Traffic(t, Pad()));
    } catch (const Error&) {
      ++failures;
    }
  }
  EXPECT_GE(failures, 5) << "every write after the failed roll fails cleanly";
  const int64_t stored = Rows(File("traffic-2026-03-01.db"), "traffic");
  EXPECT_EQ(stored + failures, 10);

  std::filesystem::remove(File("traffic-2026-03-01.part1.db"));
  // With the directory gone, the next write rolls successfully: part 1 gets this one row and part
  // 0 keeps its count.
  s->WriteTraffic(Traffic(t));  // the next roll succeeds
  s->Close();
  EXPECT_EQ(Rows(File("traffic-2026-03-01.part1.db"), "traffic"), 1);
  EXPECT_EQ(Rows(File("traffic-2026-03-01.db"), "traffic"), stored);
}

// A directory at the day file's path makes opening it fail. The store does not keep the failure,
// and opens the file again on the next write.
TEST_F(StoreTest, UnopenableDayFileFailsTheWriteAndTheNextWriteRetries) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  std::filesystem::create_directories(File("dns-2026-03-01.db"));
  EXPECT_THROW(s->WriteDNS(Dns(At("2026-03-01T10:00:00Z"))), Error);
  std::filesystem::remove(File("dns-2026-03-01.db"));
  s->WriteDNS(Dns(At("2026-03-01T10:00:00Z")));
  s->Close();
  EXPECT_EQ(Rows(File("dns-2026-03-01.db"), "dns"), 1);
}

// A view named traffic makes index creation fail. The error starts with "logstore: init <path>: ".
TEST_F(StoreTest, InitFailureNamesTheFile) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  {
    // A file whose traffic "table" is a view cannot take the index definitions.
    SQLite::Database db(File("traffic-2026-03-01.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE VIEW traffic AS SELECT 1 AS src_ip, 2 AS ts_utc");
  }
  try {
    s->WriteTraffic(Traffic(At("2026-03-01T10:00:00Z")));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("logstore: init " + File("traffic-2026-03-01.db") + ": ", 0), 0u)
        << e.what();
  }
}

// The floor is 100 MiB and free space starts at 1 GiB. A probe interval of 0 checks free space on
// every write. Once free space falls to 10 MiB, each write throws and is counted per stream. The
// first drop of each stream is logged at once. Later drops are held until the next report, which
// comes with the recovery.
TEST_F(StoreTest, FreeSpaceFloorDropsRowsAndResumes) {
  std::atomic<uint64_t> free{1ull << 30};
  std::vector<std::string> lines;
  Options o;
  o.MinFreeBytes = 100ull << 20;
  o.FreeSpace = [&](const std::string& path) -> std::optional<uint64_t> {
    // Free space is asked about the store's own directory.
    EXPECT_EQ(path, dir);
    return free.load();
  };
  o.ProbeInterval = 0ms;
  o.DropReportInterval = 1h;  // one report per stream for the whole test
  o.Log = [&](std::string_view l) { lines.emplace_back(l); };
  auto s = Store::Open(dir, o);
  const SysTime t = At("2026-03-01T10:00:00Z");

  s->WriteTraffic(Traffic(t));
  free = 10ull << 20;
  for (int i = 0; i < 50; ++i) EXPECT_THROW(s->WriteTraffic(Traffic(t)), Error);
  EXPECT_THROW(s->WriteDNS(Dns(t)), Error);
  EXPECT_EQ(s->Dropped("traffic"), 50u);
  EXPECT_EQ(s->Dropped("dns"), 1u);
  ASSERT_EQ(lines.size(), 2u) << "one line per stream per interval, not one per row";
  EXPECT_NE(lines[0].find("logstore: traffic: dropped 1 rows"), std::string::npos) << lines[0];

  free = 1ull << 30;
  s->WriteTraffic(Traffic(t));
  s->Close();
  EXPECT_EQ(Rows(File("traffic-2026-03-01.db"), "traffic"), 2);
  // The only DNS row was dropped, so no DNS day file was ever made.
  EXPECT_FALSE(Exists("dns-2026-03-01.db"));
  // On recovery the rows dropped since the last report are told, then the resume.
  ASSERT_GE(lines.size(), 4u);
  // The first report counted 1 traffic row, so the 49 dropped after it are reported when writing
  // works again, followed by a line saying writing has resumed.
  EXPECT_NE(lines[2].find("traffic: dropped 49 rows"), std::string::npos) << lines[2];
  EXPECT_NE(lines.back().find("writing again"), std::string::npos) << lines.back();
}

// A one-hour probe interval means 20 writes probe free space once. The 1 TiB answer keeps every
// write above the floor.
TEST_F(StoreTest, FreeSpaceProbeIsThrottled) {
  int probes = 0;
  Options o;
  o.FreeSpace = [&](const std::string&) -> std::optional<uint64_t> {
    ++probes;
    return 1ull << 40;
  };
  o.ProbeInterval = 1h;
  auto s = Store::Open(dir, o);
  for (int i = 0; i < 20; ++i) s->WriteTraffic(Traffic(At("2026-03-01T10:00:00Z")));
  EXPECT_EQ(probes, 1);
}

// One thread writes 400 traffic rows of 4000 bytes while another writes 400 DNS rows. A third
// keeps switching the global cap between 1 and 2 MiB, with DNS capped at 0. Summed over all parts,
// no row may be lost or written twice.
TEST_F(StoreTest, ConcurrentStreamsKeepEveryRow) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  s->SetCaps(1, {});
  const SysTime t = At("2026-03-01T10:00:00Z");
  std::thread a([&] {
    for (int i = 0; i < 400; ++i) s->WriteTraffic(Traffic(t + std::chrono::milliseconds(i), std::string(4000, 'r')));
  });
  std::thread b([&] {
    for (int i = 0; i < 400; ++i) s->WriteDNS(Dns(t));
  });
  std::thread caps([&] {
    for (int i = 0; i < 50; ++i) s->SetCaps(1 + i % 2, {{"dns", 0}});
  });
  a.join();
  b.join();
  caps.join();
  s->Close();
  int64_t traffic = Rows(File("traffic-2026-03-01.db"), "traffic");
  for (int p = 1; p <= s->highestPart("traffic", "2026-03-01"); ++p)
    traffic += Rows(File("traffic-2026-03-01.part" + std::to_string(p) + ".db"), "traffic");
  EXPECT_EQ(traffic, 400);
  EXPECT_EQ(Rows(File("dns-2026-03-01.db"), "dns"), 400);
}

// With t = 23:59:59 on 03-01, t and t - 1h fall on 03-01 and t + 2s and t + 3s on 03-02. The
// zero-time row takes the write time and lands in today's file, counted in neither. All 5 count as
// written.
TEST_F(StoreTest, BatchFilesRowsByDayAndRollsBetweenBatches) {
  auto s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());
  const SysTime t = At("2026-03-01T23:59:59Z");
  std::vector<TrafficRow> rows = {Traffic(t), Traffic(t + 2s), Traffic(t + 3s), Traffic(t - 1h), Traffic(SysTime{})};
  EXPECT_EQ(s->WriteTrafficBatch(rows), 5u);
  EXPECT_EQ(Rows(File("traffic-2026-03-01.db"), "traffic"), 2);
  EXPECT_EQ(Rows(File("traffic-2026-03-02.db"), "traffic"), 2);

  s->SetCaps(1, {});
  std::vector<TrafficRow> big(4, Traffic(t, Pad()));
  // The four 300 KiB rows go into part 0 in one transaction, though together they pass 1 MiB. The
  // next batch of one row finds part 0 over the cap and rolls to part 1. Part 0 then holds 2 + 4 =
  // 6 rows.
  EXPECT_EQ(s->WriteTrafficBatch(big), 4u);  // one transaction: the cap is looked at before it
  EXPECT_EQ(s->highestPart("traffic", "2026-03-01"), 0);
  EXPECT_EQ(s->WriteTrafficBatch(std::vector<TrafficRow>{Traffic(t)}), 1u);
  EXPECT_EQ(s->highestPart("traffic", "2026-03-01"), 1);
  s->Close();
  EXPECT_EQ(Rows(File("traffic-2026-03-01.db"), "traffic"), 6);
  EXPECT_EQ(Rows(File("traffic-2026-03-01.part1.db"), "traffic"), 1);
}

TEST_F(StoreTest, BatchHonoursTheFreeSpaceFloor) {
  bool full = false;
  Options o;
  // While full is set, free space reads as 0, under the default floor.
  o.FreeSpace = [&](const std::string&) -> std::optional<uint64_t> { return full ? 0 : 1ull << 40; };
  o.ProbeInterval = 0ms;
  auto s = Store::Open(dir, o);
  const SysTime t = At("2026-03-01T10:00:00Z");
  full = true;
  // A batch under the floor stores none of its 3 rows and counts all 3 as dropped. Once space
  // returns, the next batch stores both its rows.
  EXPECT_EQ(s->WriteTrafficBatch(std::vector<TrafficRow>(3, Traffic(t))), 0u);
  EXPECT_EQ(s->Dropped("traffic"), 3u);
  full = false;
  EXPECT_EQ(s->WriteTrafficBatch(std::vector<TrafficRow>(2, Traffic(t))), 2u);
  s->Close();
  EXPECT_EQ(Rows(File("traffic-2026-03-01.db"), "traffic"), 2);
}

// A day file made in advance with a trigger that fails inserts from one source address:
// RAISE(ABORT) fails that statement only, RAISE(ROLLBACK) makes SQLite roll back the whole
// transaction, as a full disk or an I/O error does.
void PrepareFailingDayFile(const std::string& path) {
  // The table has the store's traffic columns, so the store adopts the file as it is, with its
  // triggers.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(
      "CREATE TABLE traffic (id INTEGER PRIMARY KEY, ts_utc TEXT NOT NULL, action TEXT NOT NULL, src_ip TEXT NOT "
      "NULL, src_port INTEGER, dst_ip TEXT NOT NULL, dst_port INTEGER, proto TEXT, reason TEXT);"
      "CREATE TRIGGER fail_abort BEFORE INSERT ON traffic WHEN NEW.src_ip='abort' BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER fail_rollback BEFORE INSERT ON traffic WHEN NEW.src_ip='rollback' BEGIN SELECT RAISE(ROLLBACK, "
      "'rolled back'); END;");
}

// A store over a day file whose inserts fail for some source addresses; its log lines
// are collected.
struct FailingStoreTest : StoreTest {
  // Log lines the store emits, in order.
  std::vector<std::string> lines;
  // The day file is prepared before the store opens, so the store writes into the table that has
  // the triggers. The report interval decides how often failures are logged.
  std::unique_ptr<Store> Open(std::chrono::milliseconds reportInterval) {
    std::filesystem::create_directories(dir);
    PrepareFailingDayFile(File("traffic-2026-03-01.db"));
    Options o = brx::testing::LogStoreWithoutDiskFloor();
    o.DropReportInterval = reportInterval;
    o.Log = [this](std::string_view l) { lines.emplace_back(l); };
    return Store::Open(dir, o);
  }
  // A row stamped inside the prepared day, with only the source replaced.
  static TrafficRow From(const char* src) {
    TrafficRow r = Traffic(At("2026-03-01T10:00:00Z"));
    r.SrcIP = src;
    return r;
  }
};

// The batch a, abort, b keeps a and b and counts 1 failure, which is reported once. In the batch
// c, d, rollback, e, f, the rollback loses c, d and itself, so the failures rise to 4, while e and
// f are stored in a new transaction. A single abort row throws, bringing the count to 5. With a
// one-hour interval, all of this yields one log line, and the file holds only a, b, e, f.
TEST_F(FailingStoreTest, FailedRowsAreCountedToldOnceAMinuteAndARolledBackBatchStoresNothing) {
  auto s = Open(1h);
  const auto from = From;

  // One refused row: the rest of its transaction is kept.
  EXPECT_EQ(s->WriteTrafficBatch(std::vector<TrafficRow>{from("a"), from("abort"), from("b")}), 2u);
  EXPECT_EQ(s->Failed("traffic"), 1u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("logstore: traffic: 1 rows not stored: logstore: insert ", 0), 0u) << lines[0];

  // SQLite rolls the transaction back: the two rows before are lost too, those after go
  // into a new transaction.
  EXPECT_EQ(s->WriteTrafficBatch(std::vector<TrafficRow>{from("c"), from("d"), from("rollback"), from("e"), from("f")}),
            2u);
  EXPECT_EQ(s->Failed("traffic"), 4u);
  EXPECT_THROW(s->WriteTraffic(from("abort")), Error);
  EXPECT_EQ(s->Failed("traffic"), 5u);
  EXPECT_EQ(lines.size(), 1u) << "one line per stream per interval";
  s->Close();
  SQLite::Database db(File("traffic-2026-03-01.db"), SQLite::OPEN_READONLY);
  std::vector<std::string> srcs;
  SQLite::Statement q(db, "SELECT src_ip FROM traffic ORDER BY id");
  while (q.executeStep()) srcs.push_back(q.getColumn(0).getString());
  EXPECT_EQ(srcs, (std::vector<std::string>{"a", "b", "e", "f"}));
}

TEST_F(FailingStoreTest, FailuresAfterTheIntervalAreToldAgain) {
  // With a zero interval, each failed write gets its own line. The failure count is kept per
  // stream, so DNS stays at 0.
  auto s = Open(0ms);
  const TrafficRow r = From("abort");
  EXPECT_THROW(s->WriteTraffic(r), Error);
  EXPECT_THROW(s->WriteTraffic(r), Error);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("traffic: 1 rows not stored"), std::string::npos) << lines[1];
  EXPECT_EQ(s->Failed("dns"), 0u);
}

// formatTS converts to UTC and writes exactly six fraction digits. .12 is padded to .120000 and
// .9999999 is truncated to .999999. dayOf names the UTC date: 00:30+05:30 becomes 19:00 on 02-28.
// A time half a second before the epoch stays on 1969-12-31.
TEST(LogStoreTime, FormatAndDay) {
  struct Case {
    const char* in;
    const char* ts;
    const char* day;
  } cases[] = {
      {"2026-03-01T07:05:09.12Z", "2026-03-01T07:05:09.120000Z", "2026-03-01"},
      {"2026-03-01T00:30:00+05:30", "2026-02-28T19:00:00.000000Z", "2026-02-28"},
      {"2026-02-28T23:59:59.9999999-01:00", "2026-03-01T00:59:59.999999Z", "2026-03-01"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500000Z", "1969-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTS(At(c.in)), c.ts) << c.in;
    EXPECT_EQ(dayOf(At(c.in)), c.day) << c.in;
  }
}

}  // namespace
}  // namespace brx::logstore
