// The nightly maintenance pass on a real store in a temporary directory, and `brx nightly`
// from the command line.
#include "workers/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "apply/commit_confirm.h"
#include "common/error.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "support/tempdir.h"

namespace brx::workers {
namespace {

namespace sfs = std::filesystem;

// The date part is the UTC day of the instant, so 23:59:59Z on 7 March gives 20260307. An empty
// version gives "v-", which parses back as version 0. The parser refuses a seven-digit date, month
// 13, a non-numeric version, any suffix after .json, and the dot-prefixed temporary names.
TEST(ExportFileName, WrittenAndReadBack) {
  const SysTime day = *ParseRFC3339("2026-03-07T23:59:59Z");
  EXPECT_EQ(ExportFileName("2", day), "corvane-config-v2-20260307.json");
  EXPECT_EQ(ExportFileName("", day), "corvane-config-v-20260307.json");
  struct Case {
    const char* name;
    bool ours;
    int64_t version, date;
  } cases[] = {
      {"corvane-config-v2-20260307.json", true, 2, 20260307},
      {"corvane-config-v10-20251231.json", true, 10, 20251231},
      {"corvane-config-v-20260307.json", true, 0, 20260307},
      {"corvane-config-notes.json", false, 0, 0},
      {"corvane-config-v2-2026037.json", false, 0, 0},
      {"corvane-config-v2-20261307.json", false, 0, 0},
      {"corvane-config-vx-20260307.json", false, 0, 0},
      {"corvane-config-v2-20260307.json.bak", false, 0, 0},
      {".corvane-config-v2-20260307.json.1234.tmp", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = ParseExportFileName(c.name);
    EXPECT_EQ(got.has_value(), c.ours) << c.name;
    // Both must hold: a wrong has_value is already reported above, and dereferencing an empty
    // result would be invalid.
    if (got && c.ours) {
      EXPECT_EQ(got->version, c.version) << c.name;
      EXPECT_EQ(got->date, c.date) << c.name;
    }
  }
}

// A real store in a temporary directory, with every log line, caps map and retention map the pass
// produces captured, and the clock pinned to now_ so each date below is measured from
// 2026-03-14T03:00:00Z.
class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st_ = store::Store::Open(dir_.File("intent.db"));
    MaintenanceLogs logs;
    logs.SetCaps = [this](std::map<std::string, int64_t> caps) { caps_ = std::move(caps); };
    logs.Retention = [this](const std::map<std::string, int64_t>& days) {
      // A non-empty retentionError_ makes the retention step throw, so a test can make that step
      // fail.
      if (!retentionError_.empty()) throw Error(retentionError_);
      retention_ = days;
    };
    m_ = std::make_unique<Maintenance>(*st_, logs, dir_.File("data"), [this](std::string_view l) {
      lines_.emplace_back(l);
    });
    // Set after construction so that every cutoff and stamp in RunOnce uses now_.
    m_->Now = [this] { return now_; };
  }
  void exec(const std::string& sql, const store::SqlArgs& args = {}) { st_->DB().Exec(sql, args); }
  // First column of each row, as text, in the order the query returns.
  std::vector<std::string> Col(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& r : st_->DB().Query(sql)) out.push_back(store::AsText(r[0]));
    return out;
  }
  // integration_config holds a single row, id 1.
  void EnableExport(const std::string& path, int keep) {
    exec("UPDATE integration_config SET export_enabled=1, export_path=?, export_keep=? WHERE id=1",
         {path, int64_t{keep}});
  }
  // lstat reports a planted link's own mode rather than its target's, and a missing path gives 0,
  // which never equals 0600 or 0700.
  static mode_t Mode(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  brx::testing::TempDir dir_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Maintenance> m_;
  std::vector<std::string> lines_;
  std::map<std::string, int64_t> caps_, retention_;
  std::string retentionError_;
  SysTime now_ = *ParseRFC3339("2026-03-14T03:00:00Z");
};

// 2025-03-13 is 366 days before now_ and 2025-03-15 is 364, so only the first falls past the
// 365-day audit cutoff.
TEST_F(MaintenanceTest, PassTrimsThinsSnapshotsAndStamps) {
  exec("INSERT INTO audit_log(ts_utc,username,action) VALUES('2025-03-13T00:00:00Z','a','old'),"
       "('2025-03-15T00:00:00Z','a','kept')");
  // The samples from three days back keep the first of each minute (12:00:00 and 12:01:10,
  // dropping :10 and :20). Both samples from the last hour stay, and the one from six weeks back
  // goes.
  exec("INSERT INTO metric_sample(ts_utc) VALUES('2026-03-11T12:00:00Z'),('2026-03-11T12:00:10Z'),"
       "('2026-03-11T12:00:20Z'),('2026-03-11T12:01:10Z'),('2026-03-14T02:59:00Z'),('2026-03-14T02:59:10Z'),"
       "('2026-02-01T00:00:00Z')");

  // RunOnce returns true only when no step failed.
  EXPECT_TRUE(m_->RunOnce(Ctx()));
  EXPECT_EQ(lines_, (std::vector<std::string>{"audit retention: trimmed 1 rows older than 365 days",
                                              "log retention applied: map[audit:365 dns:14 traffic:30]",
                                              "nightly maintenance complete"}));
  // The caps handed to the log store: 128 for audit, 512 for dns and traffic.
  EXPECT_EQ(caps_, (std::map<std::string, int64_t>{{"audit", 128}, {"dns", 512}, {"traffic", 512}}));
  EXPECT_EQ(retention_, (std::map<std::string, int64_t>{{"audit", 365}, {"dns", 14}, {"traffic", 30}}));
  EXPECT_EQ(Col("SELECT action FROM audit_log"), std::vector<std::string>{"kept"});
  EXPECT_EQ(Col("SELECT ts_utc FROM metric_sample ORDER BY ts_utc"),
            (std::vector<std::string>{"2026-03-11T12:00:00Z", "2026-03-11T12:01:10Z", "2026-03-14T02:59:00Z",
                                      "2026-03-14T02:59:10Z"}));
  // The nightly snapshot is stamped now_, confirmed, at the current schema version, and holds
  // exactly the intent as it loads now.
  auto snap = st_->DB().QueryRow(
      "SELECT created_utc,label,kind,confirmed,schema_version,intent_json FROM config_snapshot WHERE kind='nightly'");
  ASSERT_TRUE(snap);
  EXPECT_EQ(store::AsText((*snap)[0]), "2026-03-14T03:00:00Z");
  EXPECT_EQ(store::AsText((*snap)[1]), "nightly");
  EXPECT_EQ(store::AsInt((*snap)[3]), 1);
  EXPECT_EQ(store::AsInt((*snap)[4]), store::kCurrentSchemaVersion);
  EXPECT_EQ(store::AsText((*snap)[5]), st_->LoadIntent(Ctx()).JSON());
  EXPECT_EQ(st_->GetMetaOr("maint_last_run_utc", ""), "2026-03-14T03:00:00Z");
  // With export off, the export status key is never written.
  EXPECT_EQ(st_->GetMetaOr("export_last_status", "(none)"), "(none)") << "no export was asked for";
}

// The snapshots stay under a bound: the newest snapshot_keep, those younger than
// snapshot_keep_days days, and whatever a pending window, the revert it would run and the
// notice of the last revert still need. The rest go, and the database file shrinks, also
// one made before the database gave pages back in steps.
TEST(SnapshotRetention, TheNightlyPassKeepsABoundAndGivesTheSpaceBack) {
  // Built without the fixture: it needs its own database file, and for the older case that file
  // must exist before the store opens it.
  const SysTime now = *ParseRFC3339("2026-03-14T03:00:00Z");
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "a database made before incremental vacuum" : "a new database");
    brx::testing::TempDir dir;
    const std::string db = dir.File("intent.db");
    if (older) {
      SQLite::Database raw(db, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      // auto_vacuum can only be set before the first table exists, so creating old_note fixes this
      // file at NONE.
      raw.exec("PRAGMA auto_vacuum = NONE; CREATE TABLE old_note(x)");
    }
    auto st = store::Store::Open(db);
    std::vector<std::string> lines;
    Maintenance m(*st, std::nullopt, dir.File("data"), [&](std::string_view l) { lines.emplace_back(l); });
    m.Now = [now] { return now; };
    // Keep the newest 3, plus any younger than 2 days.
    st->SetMeta("snapshot_keep", "3");
    st->SetMeta("snapshot_keep_days", "2");
    // Snapshots 1..20, one a day, the newest a day old; 19 and 20 a window on trial whose
    // revert goes to 3; the last revert restored 7.
    const std::string big(256 * 1024, 'x');
    // Snapshot i is 21-i days old: 1 is 20 days old, 20 is one day old. Only 19 and 20 are
    // unconfirmed. Each carries 256 KiB of intent text, about 5 MiB in all.
    for (int i = 1; i <= 20; ++i)
      st->DB().Exec(
          "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
          "VALUES(?,'apply',?,'apply',?,(SELECT CAST(value AS INTEGER) FROM schema_meta WHERE key='schema_version'))",
          {FormatRFC3339(now - std::chrono::days(21 - i)), big, int64_t{i < 19}});
    // The pending window pins 19 and 20 and its revert target 3.
    st->SetMeta(apply::kPendingConfirmKey, R"({"first":19,"snapshot":20,"revert_to":3})");
    // The last revert pins 7.
    st->SetMeta(apply::kLastRevertKey, R"({"utc":"2026-03-01T00:00:00Z","reason":"x","snapshot":7})");
    // Main file plus WAL. With the error_code form, a missing WAL counts as zero instead of
    // throwing.
    auto onDisk = [&] {
      std::error_code ec;
      auto wal = std::filesystem::file_size(db + "-wal", ec);
      return std::filesystem::file_size(db) + (ec ? 0 : wal);
    };
    const auto before = onDisk();

    m.RunOnce(Ctx());  // adds the nightly snapshot 21
    std::vector<std::string> kept;
    for (const auto& r : st->DB().Query("SELECT id FROM config_snapshot ORDER BY id")) kept.push_back(store::AsText(r[0]));
    // The newest three are 19, 20 and 21. The only ones younger than 2 days are 20 and 21, since
    // 19 is exactly two days old. Adding 3 and 7 gives five kept out of 21, so 16 go.
    EXPECT_EQ(kept, (std::vector<std::string>{"3", "7", "19", "20", "21"}));
    // Sixteen 256 KiB snapshots are 4 MiB, so a drop of more than 3 MiB means the freed pages left
    // the file in both cases.
    EXPECT_LT(onDisk() + 3 * 1024 * 1024, before) << "before " << before << ", after " << onDisk();
    // This holds for the older database too, so the pass changed its vacuum mode and did not only
    // delete rows.
    EXPECT_EQ(store::AsInt((*st->DB().QueryRow("PRAGMA auto_vacuum"))[0]), 2);  // incremental from now on
    // rfind at position 0 is a prefix test; the cutoff text that follows is not pinned.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("snapshot retention: removed 16 of 21 snapshots: 16 older than ", 0) == 0; }),
              lines.end());
  }
}

// Retention 0 trims nothing and logs no audit trim line. The throwing log retention makes RunOnce
// return false and end with the errors summary, yet the nightly snapshot is still taken.
TEST_F(MaintenanceTest, AuditRetentionZeroKeepsEverythingAndAFailedRetentionFailsThePass) {
  exec("UPDATE log_retention SET retain_days=0 WHERE stream='audit'");
  exec("INSERT INTO audit_log(ts_utc,username,action) VALUES('2001-01-01T00:00:00Z','a','ancient')");
  retentionError_ = "logstore: remove x: permission denied";
  EXPECT_FALSE(m_->RunOnce(Ctx()));
  EXPECT_EQ(Col("SELECT action FROM audit_log"), std::vector<std::string>{"ancient"});
  EXPECT_EQ(lines_, (std::vector<std::string>{"retention: logstore: remove x: permission denied",
                                              "nightly maintenance finished with errors"}));
  EXPECT_EQ(Col("SELECT kind FROM config_snapshot"), std::vector<std::string>{"nightly"});
}

TEST_F(MaintenanceTest, ExportIsPrivateAndRotationTouchesOnlyOurOldestFiles) {
  const std::string dir = dir_.File("exports/nested");
  sfs::create_directories(dir);
  // Each planted file holds "old", which tells it apart from a fresh export.
  auto touch = [&](const std::string& name) { std::ofstream(dir + "/" + name) << "old"; };
  // Numbers, not text: v10 is newer than v9, and 20260101 is newer than 20251231.
  for (const char* n : {"corvane-config-v9-20251231.json", "corvane-config-v10-20251231.json",
                        "corvane-config-v2-20260101.json", "corvane-config-v2-20260313.json",
                        "corvane-config-notes.json", "other.json"})
    touch(n);
  // A link named like the oldest export, aimed at a system file; rotation leaves it in place.
  sfs::create_symlink("/etc/hostname", dir + "/corvane-config-v1-20200101.json");
  EnableExport(dir, 3);

  // With keep 3, the three newest dates stay: 20260101, 20260313 and today's. Both 20251231 files
  // go whatever their version, and names that do not parse are untouched.
  EXPECT_TRUE(m_->RunOnce(Ctx()));
  const std::string today = dir + "/corvane-config-v2-20260314.json";
  EXPECT_EQ(fs::ReadFile(today).value_or(""), st_->LoadIntent(Ctx()).JSON());
  // The export is readable by its owner only.
  EXPECT_EQ(Mode(today), 0600u);
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"corvane-config-notes.json", "corvane-config-v1-20200101.json",
                                            "corvane-config-v2-20260101.json", "corvane-config-v2-20260313.json",
                                            "corvane-config-v2-20260314.json", "other.json"}));
  EXPECT_EQ(st_->GetMetaOr("export_last_status", ""), "ok");
  EXPECT_EQ(st_->GetMetaOr("export_last_run_utc", ""), "2026-03-14T03:00:00Z");

  // A second pass the same day replaces the file, even when a link was planted there.
  sfs::remove(today);
  // The link at today's name must be replaced by a new regular file, not written through. The
  // victim keeps its content, and the path stops being a link.
  sfs::create_symlink(dir_.File("victim"), today);
  std::ofstream(dir_.File("victim")) << "untouched";
  EXPECT_TRUE(m_->RunOnce(Ctx()));
  EXPECT_FALSE(sfs::is_symlink(today));
  EXPECT_EQ(Mode(today), 0600u);
  EXPECT_EQ(fs::ReadFile(dir_.File("victim")).value_or(""), "untouched");
}

// Both the leaf and the missing parent the pass creates get 0700.
TEST_F(MaintenanceTest, NewExportDirectoryIsPrivate) {
  const std::string dir = dir_.File("fresh/exports");
  EnableExport(dir, 14);
  EXPECT_TRUE(m_->RunOnce(Ctx()));
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir_.File("fresh")), 0700u);
}

// A plain file in the path makes mkdir fail with "Not a directory". The pass fails, the status
// records the message, and the snapshot is still written.
TEST_F(MaintenanceTest, ExportDirectoryThatCannotBeMadeStampsTheFailureAndStillSnapshots) {
  std::ofstream(dir_.File("plainfile")) << "x";
  EnableExport(dir_.File("plainfile/exports"), 14);
  EXPECT_FALSE(m_->RunOnce(Ctx()));
  const std::string status = st_->GetMetaOr("export_last_status", "");
  EXPECT_EQ(status, "failed: mkdir " + dir_.File("plainfile/exports") + ": Not a directory");
  EXPECT_EQ(Col("SELECT kind FROM config_snapshot"), std::vector<std::string>{"nightly"});
  // The export failure is the line just before the closing summary.
  EXPECT_EQ(lines_.at(lines_.size() - 2), "config export " + status);

  // A relative path is refused before any directory is made, with its own status text.
  EnableExport("relative/dir", 14);
  EXPECT_FALSE(m_->RunOnce(Ctx()));
  EXPECT_EQ(st_->GetMetaOr("export_last_status", ""), "failed: export path must be absolute: relative/dir");
}

// ---- brx nightly ---------------------------------------------------------------------

struct CLIResult {
  exec::Result r;
  std::vector<std::string> lines;
};

// Runs the built binary as "brx nightly" plus args and splits its stderr into lines. Only
// newline-terminated lines are kept, so a trailing fragment is dropped.
CLIResult Nightly(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BRX_BINARY, "nightly"};
  argv.insert(argv.end(), args.begin(), args.end());
  exec::RealRunner runner;
  CLIResult out{runner.Run(Ctx(), argv), {}};
  std::string line;
  for (char c : out.r.err) {
    if (c == '\n') {
      out.lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// The command creates the database itself, so nothing is trimmed, and it still takes the nightly
// snapshot and stamps the run time.
TEST(NightlyCommand, FreshDatabase) {
  brx::testing::TempDir dir;
  const std::string db = dir.File("intent.db"), data = dir.File("data");
  const auto res = Nightly({"--db", db, "--data", data});
  EXPECT_EQ(res.lines, (std::vector<std::string>{"audit retention: trimmed 0 rows older than 365 days",
                                                 "log retention applied: map[audit:365 dns:14 traffic:30]",
                                                 "nightly maintenance complete"}));
  EXPECT_EQ(res.r.status, 0);
  EXPECT_TRUE(sfs::is_directory(data + "/logs")) << "the pass opens the log store under --data";
  auto st = store::Store::OpenReadOnly(db);
  auto snap = st->DB().QueryRow("SELECT COUNT(*) FROM config_snapshot WHERE kind='nightly' AND label='nightly'");
  EXPECT_EQ(store::AsInt((*snap)[0]), 1);
  EXPECT_FALSE(st->GetMetaOr("maint_last_run_utc", "").empty());
}

// After a relocation the day files stand where logs_dir says; the command trims those, and
// leaves what is under --data alone.
TEST(NightlyCommand, RetentionTrimsTheRelocatedLogStore) {
  brx::testing::TempDir dir;
  const std::string db = dir.File("intent.db"), data = dir.File("data"), moved = dir.File("moved");
  // logs_dir is written before the command runs, so the command must read it from the store.
  store::Store::Open(db)->SetMeta("logs_dir", moved);
  sfs::create_directories(moved);
  sfs::create_directories(data + "/logs");
  const std::string old = "dns-2000-01-01.db";
  // An empty day file from 2000, past every retention period, in both places; only the copy where
  // logs_dir points may go.
  for (const auto& d : {moved, data + "/logs"}) std::ofstream(d + "/" + old) << "";
  const auto res = Nightly({"--db", db, "--data", data});
  EXPECT_EQ(res.r.status, 0) << ::testing::PrintToString(res.lines);
  EXPECT_FALSE(sfs::exists(moved + "/" + old)) << "the relocated store was not trimmed";
  EXPECT_TRUE(sfs::exists(data + "/logs/" + old)) << "the pass opened the old place";
}

// keep 2 with two dated exports and one that does not parse: the 20000101 file goes, while
// 20000102, the new export and corvane-config-x.json stay.
TEST(NightlyCommand, ExportWithRotationAndAnUnmakeableDirectory) {
  brx::testing::TempDir dir;
  const std::string db = dir.File("intent.db"), exports = dir.File("exports");
  {
    auto st = store::Store::Open(db);
    st->DB().Exec("UPDATE integration_config SET export_enabled=1, export_path=?, export_keep=2 WHERE id=1", {exports});
  }
  sfs::create_directories(exports);
  for (const char* n : {"corvane-config-v2-20000101.json", "corvane-config-v2-20000102.json", "corvane-config-x.json"})
    std::ofstream(exports + "/" + n) << "old";
  auto res = Nightly({"--db", db, "--data", dir.File("data")});
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(exports)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Sorted by name, the new export falls between the 2000 file and the x file.
  ASSERT_EQ(left.size(), 3u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0], "corvane-config-v2-20000102.json");
  EXPECT_TRUE(ParseExportFileName(left[1]).has_value()) << left[1];
  EXPECT_EQ(left[2], "corvane-config-x.json");
  struct stat sb;
  ASSERT_EQ(::stat((exports + "/" + left[1]).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::ReadFile(exports + "/" + left[1]).value_or(""), store::Store::OpenReadOnly(db)->LoadIntent(Ctx()).JSON());

  std::ofstream(dir.File("blocker")) << "x";
  {
    auto st = store::Store::Open(db);
    st->DB().Exec("UPDATE integration_config SET export_path=? WHERE id=1", {dir.File("blocker/sub")});
  }
  res = Nightly({"--db", db, "--data", dir.File("data")});
  // A failed export makes the command exit with status 1.
  EXPECT_EQ(res.r.status, 1);
  ASSERT_GE(res.lines.size(), 2u);
  EXPECT_EQ(res.lines[res.lines.size() - 2],
            "config export failed: mkdir " + dir.File("blocker/sub") + ": Not a directory");

  // A system directory stored before the API refused it (or by an old backup) is refused
  // by the export itself: /proc, so that nothing could land anywhere even without the check.
  {
    auto st = store::Store::Open(db);
    // The expected message names a system directory and not a failed mkdir, so the refusal comes
    // before any attempt to create the path.
    st->DB().Exec("UPDATE integration_config SET export_path='/proc/brx-export' WHERE id=1");
  }
  res = Nightly({"--db", db, "--data", dir.File("data")});
  EXPECT_EQ(res.r.status, 1);
  ASSERT_GE(res.lines.size(), 2u);
  EXPECT_EQ(res.lines[res.lines.size() - 2], "config export failed: export path is a system directory: /proc/brx-export");
}

}  // namespace
}  // namespace brx::workers
