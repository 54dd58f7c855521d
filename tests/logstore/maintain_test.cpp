// Retention, size figures and relocation over real directories (and, in a private mount
// namespace, a tmpfs as the other file system).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "common/exec.h"
#include "common/timefmt.h"
#include "logstore/files.h"
#include "logstore/relocation.h"
#include "logstore/source.h"
#include "logstore/store.h"
#include "support/mount_ns.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace brx::logstore {
namespace {

const SysTime kToday = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
std::string DaysAgo(int n) { return dayOf(kToday - std::chrono::days(n)); }

TrafficRow Pkt(SysTime t, std::string reason = "brx-DROP geoip") {
  return TrafficRow{t, "DROP", "203.0.113.7", 1234, "198.51.100.2", 22, "TCP", std::move(reason)};
}

const auto& Names = brx::testing::EntryNames;

void Touch(const std::string& path, size_t bytes = 0) { std::ofstream(path) << std::string(bytes, 'x'); }

ErrorKind KindOfCall(const std::function<void()>& fn, std::string* msg = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (msg) *msg = e.what();
    return e.Kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::Internal;
}

// A relocation record and committed place held in memory; the step named in failAt throws.
struct MemoryJournal : RelocationJournal {
  std::optional<std::string> record;
  std::string committed;
  std::string failAt;
  void fail(const char* step) {
    if (failAt == step) throw Error(std::string(step) + " refused", ErrorKind::IO);
  }
  std::optional<std::string> Pending() override { return record; }
  void Begin(const std::string& r) override {
    fail("begin");
    record = r;
  }
  void Commit(const std::string& d) override {
    fail("commit");
    committed = d;
  }
  std::string Committed() override { return committed; }
  void End() override { record.reset(); }
};

struct MaintainTest : ::testing::Test {
  brx::testing::TempDir tmp;
  std::string data = tmp.File("data");
  std::string dir = data + "/logs";
  std::vector<std::string> logged;  // the store's log lines
  std::unique_ptr<Store> s = Open(dir);

  std::unique_ptr<Store> Open(const std::string& d) {
    Options o;
    o.MinFreeBytes = 0;
    o.Protected = {data, data};
    o.Log = [this](std::string_view l) { logged.emplace_back(l); };
    return Store::Open(d, o);
  }
  bool Logged(const std::string& line) const { return std::find(logged.begin(), logged.end(), line) != logged.end(); }
  size_t Count(const Store& st, const char* stream = kTraffic) {
    return st.Search(stream, "", kToday - std::chrono::days(40), kToday + std::chrono::days(1), 100000).size();
  }
};

TEST_F(MaintainTest, RetentionKeepsTheLastDaysAndOnlyOurNames) {
  for (int d = 0; d <= 9; ++d) {
    Touch(dir + "/traffic-" + DaysAgo(d) + ".db");
    Touch(dir + "/dns-" + DaysAgo(d) + ".db");
  }
  Touch(dir + "/traffic-" + DaysAgo(9) + ".db-wal");
  Touch(dir + "/traffic-" + DaysAgo(8) + ".part3.db");
  for (const char* foreign : {"traffic-notadate.db", "traffic-2026-13-45.db", "intent.db", "traffic-2001-01-01.txt"})
    Touch(dir + "/" + foreign);
  Touch(tmp.File("outside.db"), 3);
  const std::string link = "traffic-" + DaysAgo(9) + ".part7.db";
  stdfs::create_symlink(tmp.File("outside.db"), dir + "/" + link);
  s->Retention({{"traffic", 7}, {"dns", 0}, {"audit", 1}, {"../x", 1}});
  EXPECT_TRUE(stdfs::is_symlink(dir + "/" + link));  // not ours: left alone, and what it points at too
  EXPECT_EQ(stdfs::file_size(tmp.File("outside.db")), 3u);
  auto names = Names(dir);
  for (int d = 0; d <= 9; ++d) {
    const bool kept = d <= 7;  // today and seven days before it: eight dates
    EXPECT_EQ(std::count(names.begin(), names.end(), "traffic-" + DaysAgo(d) + ".db"), kept ? 1 : 0) << d;
    EXPECT_EQ(std::count(names.begin(), names.end(), "dns-" + DaysAgo(d) + ".db"), 1) << d;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "traffic-" + DaysAgo(9) + ".db-wal"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "traffic-" + DaysAgo(8) + ".part3.db"), 0);
  for (const char* foreign : {"traffic-notadate.db", "traffic-2026-13-45.db", "intent.db", "traffic-2001-01-01.txt"})
    EXPECT_EQ(std::count(names.begin(), names.end(), foreign), 1) << foreign;
}

TEST_F(MaintainTest, RetentionClosesTheWriterOfARemovedDay) {
  const SysTime old = kToday - std::chrono::days(10) + 5h;
  s->WriteTraffic(Pkt(old));
  s->Retention({{"traffic", 3}});
  EXPECT_FALSE(stdfs::exists(s->filePath(kTraffic, dayOf(old), 0)));
  // A writer left open would write into the removed file and lose the row.
  s->WriteTraffic(Pkt(old));
  EXPECT_EQ(s->Search(kTraffic, "", old - 1h, old + 1h, 10).size(), 1u);
}

TEST_F(MaintainTest, SizeFigures) {
  EXPECT_EQ(s->BytesPerDay(), 0);
  Touch(dir + "/traffic-" + DaysAgo(0) + ".db", 1000);
  Touch(dir + "/traffic-" + DaysAgo(0) + ".db-wal", 24);
  EXPECT_EQ(s->BytesPerDay(), 1024);  // today alone counts
  Touch(dir + "/dns-" + DaysAgo(1) + ".db", 300);
  Touch(dir + "/traffic-" + DaysAgo(1) + ".db", 100);
  Touch(dir + "/traffic-" + DaysAgo(2) + ".part1.db", 200);
  Touch(dir + "/notes.txt", 7);
  stdfs::create_directory(dir + "/sub");
  EXPECT_EQ(s->BytesPerDay(), (400 + 200) / 2);  // today left out
  EXPECT_EQ(s->DirSize(), 1000 + 24 + 300 + 100 + 200 + 7);
  auto per = s->PerDayBytes();
  EXPECT_EQ(per[DaysAgo(0)], 1024);
  EXPECT_EQ(per.size(), 3u);
  auto info = Info(*s);
  EXPECT_EQ(info.BaseDir, dir);
  EXPECT_EQ(info.DirSize, s->DirSize());
}

TEST_F(MaintainTest, RelocateMovesOnlyOurFilesAndSwitchesTheStore) {
  s->WriteTraffic(Pkt(kToday + 1h));
  s->WriteDNS(DNSRow{kToday + 2h, "192.168.1.2", "a.example", "A", "allowed", ""});
  s->WriteTraffic(Pkt(kToday - std::chrono::days(1) + 1h));
  Touch(dir + "/operator-notes.txt", 5);
  s->Close();  // the count below is of the files as they stand, companions included
  Touch(dir + "/dns-" + DaysAgo(0) + ".db-shm");
  const size_t before = ListLogFiles(dir).size();
  ASSERT_EQ(before, 4u);
  const std::string to = tmp.File("disk2/logs");
  MemoryJournal journal;
  const size_t moved = RelocateLogs(*s, to + "/", journal);
  EXPECT_EQ(moved, before);
  EXPECT_EQ(journal.committed, to);
  EXPECT_FALSE(journal.record);
  EXPECT_EQ(s->BaseDir(), to);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"operator-notes.txt"}));
  EXPECT_EQ(Count(*s), 2u);
  EXPECT_EQ(Count(*s, kDNS), 1u);
  s->WriteTraffic(Pkt(kToday + 3h));
  EXPECT_EQ(Count(*s), 3u);
  EXPECT_TRUE(ListLogFiles(dir).empty());
  // Not back: the old directory holds someone else's file, so it is no longer dedicated.
  EXPECT_EQ(KindOfCall([&] { s->Relocate(dir); }), ErrorKind::Conflict);
  stdfs::remove(dir + "/operator-notes.txt");
  EXPECT_GE(RelocateLogs(*s, dir, journal), 2u);
  EXPECT_EQ(Count(*s), 3u);
}

// A relocation whose record or whose new place cannot be written fails whole: the rows
// stay where every later start looks, and nothing is left in the target.
TEST_F(MaintainTest, RelocateThatCannotRecordItsPlaceLeavesEverythingInPlace) {
  for (const char* step : {"begin", "commit"}) {
    SCOPED_TRACE(step);
    s->WriteTraffic(Pkt(kToday + 1h));
    const size_t rows = Count(*s);
    const std::string to = tmp.File(std::string("target-") + step);
    MemoryJournal journal;
    journal.failAt = step;
    std::string msg;
    EXPECT_EQ(KindOfCall([&] { RelocateLogs(*s, to, journal); }, &msg), ErrorKind::IO);
    EXPECT_EQ(msg, std::string(step) + " refused");
    EXPECT_EQ(s->BaseDir(), dir);
    EXPECT_TRUE(Names(to).empty());
    EXPECT_EQ(journal.committed, "");
    EXPECT_FALSE(journal.record);
    s->WriteTraffic(Pkt(kToday + 2h));
    EXPECT_EQ(Count(*s), rows + 1);
  }
}

// What a relocation cut short left: when its new place took effect the old names go,
// otherwise the copies (and a copy under way) go. Other files in either place stay, and
// the record ends either way.
TEST_F(MaintainTest, SettleFinishesOrTakesBackAnInterruptedRelocation) {
  const std::string day = "traffic-" + DaysAgo(1) + ".db";
  const std::string today = "traffic-" + DaysAgo(0) + ".db";
  struct Case {
    const char* name;
    bool tookEffect;
  } cases[] = {{"cut short before the new place took effect", false}, {"cut short after it", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = tmp.File(std::string("from-") + (c.tookEffect ? "1" : "0"));
    const std::string to = tmp.File(std::string("to-") + (c.tookEffect ? "1" : "0"));
    stdfs::create_directories(from);
    stdfs::create_directories(to);
    for (const auto& d : {from, to}) {
      Touch(d + "/" + day, 10);
      Touch(d + "/" + today, 10);
    }
    Touch(to + "/." + today + ".relocating", 3);     // a copy under way
    Touch(to + "/dns-2020-01-01.db", 4);             // an earlier stay of the store there
    Touch(from + "/operator-notes.txt", 5);
    MemoryJournal journal;
    journal.record = EncodeRelocation({from, to, {day, today}, {}});
    journal.committed = c.tookEffect ? to + "/" : from;
    SettleRelocation(journal, DiscardLog());
    EXPECT_FALSE(journal.record);
    if (c.tookEffect) {
      EXPECT_EQ(Names(from), (std::vector<std::string>{"operator-notes.txt"}));
      EXPECT_EQ(Names(to).size(), 4u);
    } else {
      EXPECT_EQ(Names(from), (std::vector<std::string>{"operator-notes.txt", day, today}));
      EXPECT_EQ(Names(to), (std::vector<std::string>{"dns-2020-01-01.db"}));
    }
  }
  // A record that names anything but our log files is dropped without touching a file.
  stdfs::create_directories(tmp.File("x"));
  Touch(tmp.File("x/intent.db"));
  MemoryJournal bad;
  bad.record = R"({"from":")" + tmp.File("x") + R"(","to":"/nowhere","files":["intent.db"]})";
  bad.committed = "/nowhere";
  SettleRelocation(bad, DiscardLog());
  EXPECT_FALSE(bad.record);
  EXPECT_EQ(Names(tmp.File("x")), (std::vector<std::string>{"intent.db"}));
  bad.record = R"({"from":"/a","to":"/b","files":[],"leftovers":[")" + tmp.File("x/intent.db") + R"("]})";
  SettleRelocation(bad, DiscardLog());
  EXPECT_FALSE(bad.record);
  EXPECT_EQ(Names(tmp.File("x")), (std::vector<std::string>{"intent.db"}));

  // Leftovers of a failed relocation go, the copy under way among them; the record ends.
  Touch(tmp.File("x/" + day));
  Touch(tmp.File("x/." + today + ".relocating"));
  MemoryJournal left;
  left.record = EncodeRelocation({"/a", "/b", {}, {tmp.File("x/" + day), tmp.File("x/." + today + ".relocating")}});
  EXPECT_TRUE(SettleRelocation(left, DiscardLog()).empty());
  EXPECT_FALSE(left.record);
  EXPECT_EQ(Names(tmp.File("x")), (std::vector<std::string>{"intent.db"}));
}

// Copies a killed relocation left in the target do not stand in the way of the next one.
TEST_F(MaintainTest, ANextRelocationSettlesTheCopiesOfAKilledOne) {
  s->WriteTraffic(Pkt(kToday + 1h));
  s->Close();
  const std::string to = tmp.File("disk2/logs");
  stdfs::create_directories(to);
  std::vector<std::string> names;
  for (const auto& f : ListLogFiles(dir)) {
    names.push_back(f.name);
    stdfs::copy_file(f.path, to + "/" + f.name);
  }
  MemoryJournal journal;
  journal.record = EncodeRelocation({dir, to, names, {}});
  EXPECT_EQ(RelocateLogs(*s, to, journal), names.size());
  EXPECT_EQ(s->BaseDir(), to);
  EXPECT_EQ(Count(*s), 1u);
  EXPECT_TRUE(ListLogFiles(dir).empty());
}

// The floor is asked of the new place before the first row goes there, whatever the probe
// interval says.
TEST_F(MaintainTest, RelocationAsksTheFloorOfTheNewPlace) {
  const std::string to = tmp.File("disk2/logs");
  auto freeAt = std::make_shared<std::map<std::string, uint64_t>>();
  (*freeAt)[dir] = 1ull << 30;
  (*freeAt)[to] = 1ull << 30;
  Options o;
  o.MinFreeBytes = 64ull << 20;
  o.ProbeInterval = std::chrono::hours(1);
  o.Protected = {data};
  o.FreeSpace = [freeAt](const std::string& p) -> std::optional<uint64_t> {
    auto it = freeAt->find(p);
    return it == freeAt->end() ? std::nullopt : std::optional<uint64_t>(it->second);
  };
  s = Store::Open(dir, o);
  s->WriteTraffic(Pkt(kToday + 1h));
  s->Relocate(to);
  ASSERT_EQ(s->BaseDir(), to);
  (*freeAt)[to] = 1ull << 20;  // the new place is under the floor
  EXPECT_THROW(s->WriteTraffic(Pkt(kToday + 2h)), Error);
  EXPECT_EQ(s->Dropped(kTraffic), 1u);
  EXPECT_EQ(Count(*s), 1u);
}

TEST_F(MaintainTest, RelocateRefusesUnsafeTargetsAndMovesNothing) {
  s->WriteTraffic(Pkt(kToday + 1h));
  const auto files = Names(dir);
  stdfs::create_directories(tmp.File("busy"));
  Touch(tmp.File("busy/photo.jpg"));
  stdfs::create_directories(tmp.File("clash"));
  Touch(tmp.File("clash/traffic-" + DaysAgo(0) + ".db"));
  stdfs::create_directories(tmp.File("withdir/sub"));
  stdfs::create_symlink("/etc", tmp.File("etc-link"));
  stdfs::create_directories(tmp.File("planted"));
  stdfs::create_symlink(tmp.File("busy/photo.jpg"), tmp.File("planted/traffic-2026-01-01.db"));
  struct Case {
    std::string path;
    ErrorKind kind;
  } cases[] = {
      {"relative/logs", ErrorKind::BadInput},
      {"", ErrorKind::BadInput},
      {"/", ErrorKind::BadInput},
      {"/etc", ErrorKind::BadInput},
      {"/usr/lib/brx-logs", ErrorKind::BadInput},
      {"/proc/self", ErrorKind::BadInput},
      {"/var/lib", ErrorKind::BadInput},
      {tmp.File("etc-link"), ErrorKind::BadInput},
      {data, ErrorKind::BadInput},                // the data directory itself
      {tmp.path(), ErrorKind::BadInput},          // holds the data directory
      {dir + "/./", ErrorKind::Conflict},         // where the logs already are
      {tmp.File("busy"), ErrorKind::Conflict},    // someone else's files
      {tmp.File("clash"), ErrorKind::Conflict},   // a file of the same name
      {tmp.File("withdir"), ErrorKind::Conflict}, // not a plain log directory
      {tmp.File("planted"), ErrorKind::Conflict}, // a link under a log file's name
  };
  for (const auto& c : cases) {
    std::string msg;
    EXPECT_EQ(KindOfCall([&] { s->Relocate(c.path); }, &msg), c.kind) << c.path << ": " << msg;
    EXPECT_EQ(s->BaseDir(), dir) << c.path;
    EXPECT_EQ(Names(dir), files) << c.path;
  }
  EXPECT_EQ(Names(tmp.File("busy")), (std::vector<std::string>{"photo.jpg"}));
  EXPECT_EQ(Count(*s), 1u);
}

using brx::testing::InMountNamespace;
using brx::testing::RunInMountNamespace;

void MountTmpfs(const std::string& at, const char* size) {
  stdfs::create_directories(at);
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()), 0) << std::strerror(errno);
}

TEST(RelocateAcrossFileSystems, CopiesThenRemoves) { RunInMountNamespace("RelocateInNamespace.CopiesThenRemoves"); }
TEST(RelocateAcrossFileSystems, AFullTargetLeavesEverythingInPlace) {
  RunInMountNamespace("RelocateInNamespace.AFullTargetLeavesEverythingInPlace");
}

TEST(RelocateAcrossFileSystems, CopiesThatCannotBeRemovedAreRecordedAndGoLater) {
  RunInMountNamespace("RelocateInNamespace.CopiesThatCannotBeRemovedAreRecordedAndGoLater");
}

void RemountTmpfs(const std::string& at, unsigned long flags) {
  ASSERT_EQ(::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | flags, "size=16m"), 0) << std::strerror(errno);
}

struct RelocateInNamespace : MaintainTest {
  void SetUp() override {
    if (!InMountNamespace()) BRX_SKIP(kOtherRun) << "runs inside a mount namespace only";
  }
  void Fill(int rows) {
    std::vector<TrafficRow> batch;
    for (int i = 0; i < rows; ++i) batch.push_back(Pkt(kToday + std::chrono::seconds(i), std::string(200, 'r')));
    s->WriteTrafficBatch(batch);
  }
};

TEST_F(RelocateInNamespace, CopiesThenRemoves) {
  Fill(2000);
  s->WriteDNS(DNSRow{kToday + 2h, "192.168.1.2", "a.example", "A", "allowed", ""});
  const std::string mnt = tmp.File("tmpfs");
  MountTmpfs(mnt, "16m");
  s->Close();
  const size_t n = ListLogFiles(dir).size();
  EXPECT_EQ(s->Relocate(mnt + "/logs"), n);
  EXPECT_TRUE(ListLogFiles(dir).empty());
  EXPECT_EQ(Count(*s), 2000u);
  EXPECT_EQ(Count(*s, kDNS), 1u);
  for (const auto& name : Names(mnt + "/logs")) EXPECT_NE(name.front(), '.') << name;
  s->WriteTraffic(Pkt(kToday + 1h));
  EXPECT_EQ(Count(*s), 2001u);
}

TEST_F(RelocateInNamespace, AFullTargetLeavesEverythingInPlace) {
  Fill(3000);
  s->WriteDNS(DNSRow{kToday + 2h, "192.168.1.2", "a.example", "A", "allowed", ""});
  const std::string mnt = tmp.File("tmpfs");
  MountTmpfs(mnt, "64k");  // the traffic file alone is larger
  const auto before = Names(dir);
  std::string msg;
  // Refused before anything is copied: the target cannot take the files.
  EXPECT_EQ(KindOfCall([&] { s->Relocate(mnt); }, &msg), ErrorKind::Conflict);
  EXPECT_NE(msg.find(" free; the logs need "), std::string::npos) << msg;
  EXPECT_EQ(s->BaseDir(), dir);
  EXPECT_TRUE(Names(mnt).empty());  // neither copies nor temporary files stay behind
  EXPECT_EQ(Count(*s), 3000u);
  EXPECT_EQ(Count(*s, kDNS), 1u);
  s->WriteTraffic(Pkt(kToday + 1h));
  EXPECT_EQ(Count(*s), 3001u);
}

// A target that turns read-only as the move commits, as a failing disk does: its copies
// can be neither kept nor removed. Each is logged and recorded; only that target is
// refused, naming the file, until a start after the repair removes them.
TEST_F(RelocateInNamespace, CopiesThatCannotBeRemovedAreRecordedAndGoLater) {
  Fill(500);
  s->WriteDNS(DNSRow{kToday + 2h, "192.168.1.2", "a.example", "A", "allowed", ""});
  const std::string mnt = tmp.File("tmpfs");
  MountTmpfs(mnt, "16m");
  const std::string to = mnt + "/logs";
  s->Close();
  const auto before = Names(dir);

  struct ReadOnlyAtCommit : MemoryJournal {
    std::string mnt;
    void Commit(const std::string& d) override {
      if (!mnt.empty()) RemountTmpfs(mnt, MS_RDONLY);
      MemoryJournal::Commit(d);
    }
  } journal;
  journal.mnt = mnt;
  journal.failAt = "commit";
  std::string msg;
  EXPECT_EQ(KindOfCall([&] { RelocateLogs(*s, to, journal); }, &msg), ErrorKind::IO);
  EXPECT_EQ(msg, "commit refused");
  EXPECT_EQ(s->BaseDir(), dir);
  EXPECT_EQ(Names(dir), before);
  std::vector<std::string> copies;
  for (const auto& n : Names(to)) copies.push_back(to + "/" + n);
  ASSERT_EQ(copies.size(), before.size());
  ASSERT_TRUE(journal.record) << "the copies stay recorded";
  auto rec = DecodeRelocation(*journal.record);
  ASSERT_TRUE(rec);
  auto leftovers = rec->leftovers;
  std::sort(leftovers.begin(), leftovers.end());
  EXPECT_EQ(leftovers, copies);
  for (const auto& p : copies)
    EXPECT_TRUE(Logged("logstore: relocate: remove " + p + ": Read-only file system")) << p;

  // Still read-only: that target is refused with the file named; another one takes the logs.
  journal.mnt.clear();
  journal.failAt.clear();
  EXPECT_EQ(KindOfCall([&] { RelocateLogs(*s, to, journal); }, &msg), ErrorKind::Conflict);
  EXPECT_NE(msg.find(" still holds " + to + "/"), std::string::npos) << msg;
  EXPECT_EQ(s->BaseDir(), dir);
  const std::string elsewhere = tmp.File("disk3/logs");
  const size_t files = before.size();  // counted before the call: argument order is the compiler's
  EXPECT_EQ(RelocateLogs(*s, elsewhere, journal), files);
  EXPECT_EQ(s->BaseDir(), elsewhere);
  ASSERT_TRUE(journal.record);
  rec = DecodeRelocation(*journal.record);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->leftovers.size(), copies.size());
  EXPECT_EQ(Count(*s), 500u);

  // Repaired: the next start removes them and ends the record; the target takes the logs.
  RemountTmpfs(mnt, 0);
  EXPECT_TRUE(SettleRelocation(journal, DiscardLog()).empty());
  EXPECT_FALSE(journal.record);
  EXPECT_TRUE(Names(to).empty());
  s->Close();
  const size_t now = ListLogFiles(elsewhere).size();
  EXPECT_EQ(RelocateLogs(*s, to, journal), now);
  EXPECT_EQ(s->BaseDir(), to);
  EXPECT_FALSE(journal.record);
  EXPECT_EQ(Count(*s), 500u);
  EXPECT_EQ(Count(*s, kDNS), 1u);
}

}  // namespace
}  // namespace brx::logstore
