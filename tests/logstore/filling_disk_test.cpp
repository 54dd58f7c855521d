// The log store on a disk that fills: an ext4 with 1 KiB blocks, loop-mounted inside a
// mount namespace of this test's own. SQLite grows its "-shm" one byte per 4 KiB page, so
// most of each page stays unallocated there and a store into it on a full disk is a SIGBUS;
// a full disk must only ever cost rows, never the process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/error.h"
#include "common/exec.h"
#include "common/sqlite_shm.h"
#include "logstore/files.h"
#include "logstore/relocation.h"
#include "logstore/store.h"
#include "support/eventually.h"
#include "support/mount_ns.h"
#include "support/tempdir.h"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using brx::testing::Eventually;
using brx::testing::InMountNamespace;
using brx::testing::RunInMountNamespace;

namespace brx::logstore {
namespace {

const SysTime kToday = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());

uint64_t FreeBytes(const std::string& dir) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  return uint64_t(v.f_bavail) * v.f_frsize;
}

// A fresh ext4 with 1 KiB blocks and no reserved blocks, mounted at `at`.
void MountSmallExt4(const std::string& image, const std::string& at, const char* size) {
  exec::RealRunner r;
  auto run = [&](std::vector<std::string> argv) {
    auto res = r.Run(Ctx(), argv);
    ASSERT_TRUE(res.Ok()) << argv[0] << ": " << res.out << res.err;
  };
  stdfs::create_directories(at);
  run({"truncate", "-s", size, image});
  run({"mkfs.ext4", "-q", "-F", "-m", "0", "-b", "1024", image});
  run({"mount", "-o", "loop", image, at});
}

// Takes all but `leave` bytes of the file system holding dir.
void FillLeaving(const std::string& file, uint64_t leave) {
  const uint64_t free = FreeBytes(stdfs::path(file).parent_path().string());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ::fstat(fd, &st);
  // Whatever writes meanwhile took is not ours to take: a short fill is fine.
  if (free > leave) {
    const int rc = ::posix_fallocate(fd, st.st_size, off_t(free - leave));
    EXPECT_TRUE(rc == 0 || rc == ENOSPC) << std::strerror(rc);
  }
  ::close(fd);
}

const auto& Names = brx::testing::EntryNames;

// The databases of a place. A reader still open on a file being moved may make an empty
// "-wal" or "-shm" anew in the old place; without their database they hold nothing, and the
// next relocation there removes them.
std::vector<std::string> Data(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& f : ListLogFiles(dir))
    if (f.companion.empty()) out.push_back(f.name);
  return out;
}

// What a relocation leaves that is not a log file of ours: temporary copies and the like.
std::vector<std::string> Strays(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : Names(dir))
    if (!ParseLogName(n) && n != "filler" && n != "lost+found") out.push_back(n);
  return out;
}

TEST(FillingDisk, SharedMemoryOfAFullDiskIsAnErrorNotASignal) {
  RunInMountNamespace("FillingDiskInNamespace.SharedMemoryOfAFullDiskIsAnErrorNotASignal");
}
TEST(FillingDisk, RelocationUnderTrafficOntoAFillingDisk) {
  RunInMountNamespace("FillingDiskInNamespace.RelocationUnderTrafficOntoAFillingDisk");
}
TEST(FillingDisk, RelocationFailedOrKilledAtEachStepThenDone) {
  RunInMountNamespace("FillingDiskInNamespace.RelocationFailedOrKilledAtEachStepThenDone");
}

struct FillingDiskInNamespace : ::testing::Test {
  brx::testing::TempDir tmp;
  std::string mnt = tmp.File("disk");

  void SetUp() override {
    if (!InMountNamespace()) BRX_SKIP(kOtherRun) << "runs inside a mount namespace only";
  }
  void TearDown() override { ::umount2(mnt.c_str(), MNT_DETACH); }
};

// Writes pages of 1 KiB into a WAL database in dir, one transaction, until it is whole or
// the disk is full; returns SQLite's answer. The WAL index grows a region at about 4,000
// frames, which is where the unbacked pages of the "-shm" are first stored into.
int WriteUntilFull(const std::string& dir, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2((dir + "/t.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db,
                      "PRAGMA page_size=1024; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                      "PRAGMA cache_size=20; CREATE TABLE t(x); BEGIN;"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 4300)"
                      " INSERT INTO t SELECT randomblob(900) FROM n; COMMIT;",
                      nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc;
}

// Sweeps the free space left before a write through every point where the index grows: the
// first region of a fresh file and the second one. Plain SQLite dies of SIGBUS somewhere in
// the sweep (shown in a child, so the sweep is known to reach the fault); through the
// installed VFS every write ends in an error, and the database is usable once space is back.
TEST_F(FillingDiskInNamespace, SharedMemoryOfAFullDiskIsAnErrorNotASignal) {
  MountSmallExt4(tmp.File("disk.img"), mnt, "8M");
  InstallAllocatingShm();
  const std::string dir = mnt + "/db";
  std::vector<uint64_t> leaves;
  for (uint64_t l = 0; l <= 40 << 10; l += 1024) leaves.push_back(l);
  // A WAL of ~4,060 frames of 1,048 bytes, then the index's second region.
  for (uint64_t l = 4200 << 10; l <= 4320 << 10; l += 2048) leaves.push_back(l);
  auto fresh = [&](uint64_t leave) {
    stdfs::remove_all(dir);
    stdfs::remove(mnt + "/filler");
    stdfs::create_directories(dir);
    FillLeaving(mnt + "/filler", leave);
  };
  int plainSignals = 0, errors = 0;
  for (uint64_t leave : leaves) {
    SCOPED_TRACE(leave);
    fresh(leave);
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGBUS, SIG_DFL);  // a sanitizer's handler would turn the signal into an exit
      _exit(WriteUntilFull(dir, "unix") == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), SIGBUS);
      ++plainSignals;
    }
    fresh(leave);
    const int rc = WriteUntilFull(dir, nullptr);  // the default: ours
    EXPECT_TRUE(rc == SQLITE_OK || (rc & 0xff) == SQLITE_FULL || (rc & 0xff) == SQLITE_IOERR) << rc;
    if (rc != SQLITE_OK) ++errors;
    stdfs::remove(mnt + "/filler");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + "/t.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  EXPECT_GT(plainSignals, 0) << "the sweep never reached the fault it guards against";
  EXPECT_GT(errors, 0);
}

struct Traffic {
  Store& s;
  std::atomic<bool> stop{false}, paused{false}, idle{false};
  std::atomic<uint64_t> committed{0}, batches{0}, reads{0};
  std::jthread writer, reader;

  explicit Traffic(Store& st) : s(st) {
    writer = std::jthread([this] {
      std::vector<TrafficRow> batch;
      for (int i = 0; i < 40; ++i)
        batch.push_back(TrafficRow{kToday + std::chrono::seconds(i), "DROP", "203.0.113.7", 1234, "198.51.100.2", 22,
                                   "TCP", std::string(300, 'r')});
      while (!stop) {
        if (paused) {
          idle = true;
          std::this_thread::sleep_for(1ms);
          continue;
        }
        idle = false;
        committed += s.WriteTrafficBatch(batch);
        ++batches;
      }
    });
    // The console's recent view: its connections keep a log's -wal and -shm in place.
    reader = std::jthread([this] {
      while (!stop) {
        try {
          s.Recent(kTraffic, "", 5, 0);
        } catch (const std::exception&) {
          // a file being moved or a full disk: the view fails, the test goes on
        }
        ++reads;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Traffic() {
    stop = true;
    writer.join();
    reader.join();
  }
  // Waits until n more batches went through (or failed) since the call.
  bool MoreBatches(uint64_t n) {
    const uint64_t from = batches;
    return Eventually([&] { return batches >= from + n; }, 60s);
  }
  bool MoreReads(uint64_t n) {
    const uint64_t from = reads;
    return Eventually([&] { return reads >= from + n; }, 60s);
  }
  bool Pause() {
    paused = true;
    return Eventually([&] { return idle.load(); }, 60s);
  }
  void Resume() { paused = false; }
};

// A read left open on a file: no checkpoint can start its WAL over, so the WAL grows with
// every commit and a relocation copies it whole.
struct HeldRead {
  sqlite3* db = nullptr;
  explicit HeldRead(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(db, "BEGIN; SELECT count(*) FROM traffic", nullptr, nullptr, nullptr);
  }
  ~HeldRead() { sqlite3_close(db); }
};

// Back and forth between the data disk and a small one that fills while rows are written
// into it: every relocation either moves everything or refuses with a reason, the daemon's
// process lives through the full disk, and neither place keeps a stray file.
TEST_F(FillingDiskInNamespace, RelocationUnderTrafficOntoAFillingDisk) {
  MountSmallExt4(tmp.File("disk.img"), mnt, "32M");
  std::vector<std::string> logged;
  std::mutex logMu;
  Options o;
  o.MinFreeBytes = 512 << 10;
  o.ProbeInterval = 1000ms;
  o.Log = [&](std::string_view l) {
    std::lock_guard lk(logMu);
    logged.emplace_back(l);
  };
  const std::string home = tmp.File("data/logs"), small = mnt + "/logs";
  auto s = Store::Open(home, o);
  Traffic traffic(*s);
  ASSERT_TRUE(traffic.MoreBatches(20));

  int moved = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // A big WAL, held by a reader, goes with the files; the writes wait meanwhile so the
    // sizes hold still.
    auto held = std::make_unique<HeldRead>(home + "/traffic-" + dayOf(kToday) + ".db");
    ASSERT_TRUE(traffic.MoreBatches(10));
    ASSERT_TRUE(traffic.Pause());
    // Room for the files and the floor, and little more: the copy nearly fills the disk.
    // Every fourth round a little less: refused.
    stdfs::remove(mnt + "/filler");
    uint64_t need = 0;
    for (const auto& f : ListLogFiles(home)) need += stdfs::file_size(f.path) + 4096;
    const bool fits = round % 4 != 3;
    FillLeaving(mnt + "/filler", need + o.MinFreeBytes + (fits ? (64 << 10) + (16 << 10) * (round % 3) : 0) -
                                          (fits ? 0 : 256 << 10));
    try {
      s->Relocate(small);
      EXPECT_TRUE(fits);
    } catch (const Error& e) {
      EXPECT_FALSE(fits) << e.what();
      EXPECT_EQ(e.Kind(), ErrorKind::Conflict) << e.what();
      EXPECT_NE(std::string(e.what()).find("must stay free"), std::string::npos) << e.what();
      EXPECT_EQ(s->BaseDir(), home);
      EXPECT_TRUE(ListLogFiles(small).empty());
      EXPECT_EQ(Strays(small), std::vector<std::string>{});
      held.reset();
      traffic.Resume();
      continue;
    }
    ++moved;
    held.reset();
    EXPECT_EQ(s->BaseDir(), small);
    EXPECT_EQ(Data(home), std::vector<std::string>{});
    EXPECT_EQ(Strays(home), std::vector<std::string>{});
    EXPECT_EQ(Strays(small), std::vector<std::string>{});
    // Full before the first write or read in the new place: opening it rebuilds the index
    // of the copied WAL into a fresh "-shm".
    const uint64_t failedBefore = s->Failed(kTraffic) + s->Dropped(kTraffic);
    FillLeaving(mnt + "/filler", 0);
    traffic.Resume();
    ASSERT_TRUE(traffic.MoreReads(20));
    ASSERT_TRUE(traffic.MoreBatches(30));
    EXPECT_GT(s->Failed(kTraffic) + s->Dropped(kTraffic), failedBefore);
    // Space back, and then the disk fills to the last block under the writes.
    stdfs::remove(mnt + "/filler");
    ASSERT_TRUE(traffic.MoreBatches(30));
    std::atomic<bool> filling{true};
    std::jthread filler([&] {
      while (filling) {
        FillLeaving(mnt + "/filler", 0);
        std::this_thread::sleep_for(1ms);
      }
    });
    const uint64_t failedFull = s->Failed(kTraffic) + s->Dropped(kTraffic);
    EXPECT_TRUE(traffic.MoreBatches(30));
    EXPECT_TRUE(Eventually([&] { return s->Failed(kTraffic) + s->Dropped(kTraffic) > failedFull; }, 30s));
    filling = false;
    filler.join();
    stdfs::remove(mnt + "/filler");
    ASSERT_TRUE(traffic.MoreBatches(10));

    // And back: from the full disk onto the data disk.
    EXPECT_NO_THROW(s->Relocate(home));
    EXPECT_EQ(s->BaseDir(), home);
    EXPECT_EQ(Data(small), std::vector<std::string>{});
    EXPECT_EQ(Strays(small), std::vector<std::string>{});
    EXPECT_EQ(Strays(home), std::vector<std::string>{});
    ASSERT_TRUE(traffic.MoreBatches(10));
  }
  EXPECT_GE(moved, 4) << "too few rounds reached the small disk";
  // Rows went on being stored after it all, in the place the store is in.
  const uint64_t before = traffic.committed;
  EXPECT_TRUE(Eventually([&] { return traffic.committed > before; }, 30s));
}

// A relocation record and committed place held in memory.
struct MemoryJournal : RelocationJournal {
  std::optional<std::string> record;
  std::string committed;
  std::optional<std::string> Pending() override { return record; }
  void Begin(const std::string& r) override { record = r; }
  void Commit(const std::string& d) override { committed = d; }
  std::string Committed() override { return committed; }
  void End() override { record.reset(); }
};

// Today's traffic file with its -wal and -shm held in place by an open reader (as the
// console's view does), and a dns file: four files, the WAL last in name order.
struct LiveFiles {
  sqlite3* reader = nullptr;
  LiveFiles(Store& s, const std::string& dir) {
    std::vector<TrafficRow> rows;
    for (int i = 0; i < 300; ++i)
      rows.push_back(TrafficRow{kToday + std::chrono::seconds(i), "DROP", "203.0.113.7", 1, "198.51.100.2", 2, "TCP",
                                std::string(200, 'x')});
    EXPECT_EQ(s.WriteTrafficBatch(rows), rows.size());
    s.WriteDNS(DNSRow{kToday + 1h, "192.168.1.2", "a.example", "A", "allowed", ""});
    sqlite3_open_v2((dir + "/traffic-" + dayOf(kToday) + ".db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
    // A read left open: closing the writer can neither checkpoint nor remove the WAL.
    sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM traffic", nullptr, nullptr, nullptr);
  }
  ~LiveFiles() { sqlite3_close(reader); }
};

TEST_F(FillingDiskInNamespace, RelocationFailedOrKilledAtEachStepThenDone) {
  stdfs::create_directories(mnt);
  Options o;
  o.MinFreeBytes = 0;
  // Claims room, so the copy itself meets the full disk at the step under test.
  o.FreeSpace = [](const std::string&) -> std::optional<uint64_t> { return uint64_t(1) << 40; };
  const std::string home = tmp.File("data/logs"), to = mnt + "/logs";
  auto s = Store::Open(home, o);
  LiveFiles live(*s, home);
  s->Close();
  auto files = ListLogFiles(home);
  std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) { return a.name < b.name; });
  ASSERT_EQ(files.size(), 4u);
  ASSERT_EQ(files.back().companion, "-wal");
  const auto names = Names(home);

  auto mountTarget = [&](uint64_t bytes) {
    ::umount2(mnt.c_str(), MNT_DETACH);
    const std::string opt = "size=" + std::to_string((bytes + 4095) / 4096 * 4096);
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, opt.c_str()), 0) << std::strerror(errno);
  };
  auto relocatedAndBack = [&](MemoryJournal& journal) {
    EXPECT_EQ(s->Relocate(to, &journal), files.size());
    EXPECT_EQ(s->BaseDir(), to);
    EXPECT_FALSE(journal.record);
    EXPECT_EQ(Names(to), names);
    s->Close();
    EXPECT_EQ(s->Relocate(home, &journal), files.size());
    EXPECT_EQ(Names(home), names);
    s->Close();
  };

  // Failed: the disk is full half-way through each file in turn, the WAL last.
  uint64_t before = 0;
  for (const auto& f : files) {
    SCOPED_TRACE("full while copying " + f.name);
    const uint64_t size = stdfs::file_size(f.path);
    mountTarget(before + size / 2 + 4096 * (&f - &files[0]));
    MemoryJournal journal;
    try {
      s->Relocate(to, &journal);
      ADD_FAILURE() << "moved onto a disk too small";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
    }
    EXPECT_EQ(s->BaseDir(), home);
    EXPECT_EQ(Names(home), names);
    EXPECT_EQ(Names(to), std::vector<std::string>{});  // neither copies nor temporary files
    EXPECT_FALSE(journal.record);
    mountTarget(64 << 20);
    relocatedAndBack(journal);
    before += size;
  }

  // Killed: the copies before the step stand under their names, the one under way under its
  // temporary name; with the record a start or the next relocation settles, and without it
  // (the record lost) the next relocation still knows its own temporary names.
  for (size_t step = 0; step < files.size(); ++step) {
    for (bool recorded : {true, false}) {
      SCOPED_TRACE(files[step].name + (recorded ? ", recorded" : ", unrecorded"));
      mountTarget(64 << 20);
      stdfs::create_directories(to);
      std::vector<std::string> moving;
      for (const auto& f : files) moving.push_back(f.name);
      if (recorded)
        for (size_t i = 0; i < step; ++i) stdfs::copy_file(files[i].path, to + "/" + files[i].name);
      std::ofstream(to + "/." + files[step].name + ".relocating") << "part of a copy";
      MemoryJournal journal;
      if (recorded) journal.record = EncodeRelocation({home, to, moving, {}});
      relocatedAndBack(journal);
      EXPECT_EQ(Strays(to), std::vector<std::string>{});
    }
  }
  // No row was lost on the way, the WAL's among them.
  EXPECT_EQ(s->Search(kTraffic, "", kToday, kToday + 24h, 100000).size(), 300u);
  EXPECT_EQ(s->Search(kDNS, "", kToday, kToday + 24h, 100000).size(), 1u);
}

}  // namespace
}  // namespace brx::logstore
