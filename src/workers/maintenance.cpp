/*
 * Runs the nightly maintenance pass: log caps and retention, audit trimming, an optional private
 * config export with rotation, metric thinning, a nightly snapshot and snapshot pruning. RunOnce
 * calls the steps in a fixed order and ANDs the results of those that return one; thinMetrics only
 * swallows its errors. The log store's directory comes from the "logs_dir" meta key, and an
 * interrupted relocation is settled through a journal kept in the same meta table. MaintenancePart
 * builds its Maintenance on the first pass and reuses it, and UpkeepPart runs the store's upkeep
 * as a task.
 */
#include "workers/maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "apply/commit_confirm.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "store/upkeep.h"
#include "common/number.h"
#include "logstore/store.h"
#include "store/audit.h"
#include "store/integration.h"
#include "store/logpolicy.h"
#include "store/meta.h"
#include "store/metrics.h"
#include "store/snapshots.h"

namespace brx::workers {

namespace {

constexpr std::string_view kExportPrefix = "corvane-config-v";
constexpr std::string_view kExportSuffix = ".json";

std::string Errno(std::string_view what, const std::string& path) {
  // Reads errno when called, so it must be called before anything else can change errno.
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// An empty string passes, which lets an export name carry an empty version.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int64_t> Number(std::string_view s) {
  return ParseNumber<int64_t>(s);
}

// Writes data as dir/name, mode 0600, through a temporary file that cannot be a link
// planted beforehand; the rename replaces the old file (or a link in its place) whole.
void WritePrivateFile(const std::string& dir, const std::string& name, const std::string& data) {
  // The random suffix, together with O_EXCL and O_NOFOLLOW, makes creation fail on any file or
  // link already at the temporary name instead of following it.
  std::random_device rd;
  const std::string tmp = fmt::format("{}/.{}.{:08x}.tmp", dir, name, rd());
  const std::string path = dir + "/" + name;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(Errno("create", tmp), ErrorKind::IO);
  auto fail = [&](std::string_view what, const std::string& p) {
    // The error is built before close and unlink, so errno still holds the failing call's value.
    Error e(Errno(what, p), ErrorKind::IO);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw e;
  };
  // The open mode is reduced by the umask, and fchmod then sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) fail("chmod", tmp);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a failure, so the loop cannot spin forever.
    if (n <= 0) fail("write", tmp);
    off += size_t(n);
  }
  // Synced before the rename, so after a crash the final name never points at unwritten data.
  if (::fsync(fd) != 0) fail("sync", tmp);
  if (::close(fd) != 0) {
    // fd is cleared before fail, so the lambda does not close it a second time.
    fd = -1;
    fail("close", tmp);
  }
  fd = -1;
  // rename swaps the file in as a whole. If it fails, fail removes the temporary file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", path);
  // Syncing the directory makes the rename itself durable; a failure here is ignored.
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
}

// Our export files in dir (regular files only, never links), oldest first.
std::vector<std::pair<ExportName, std::string>> ExportFiles(const std::string& dir) {
  std::vector<std::pair<ExportName, std::string>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const auto parsed = ParseExportFileName(name);
    if (!parsed) continue;
    struct stat st;
    // lstat, not stat, so a link with a matching name is skipped and rotation never unlinks
    // through it.
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(*parsed, name);
  }
  ::closedir(d);
  // An older date sorts first whatever its version; equal dates go by version, then by name.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.first.date != b.first.date) return a.first.date < b.first.date;
    if (a.first.version != b.first.version) return a.first.version < b.first.version;
    return a.second < b.second;
  });
  return out;
}

// "map[audit:365 dns:14 traffic:30]"
std::string GoMap(const std::map<std::string, int64_t>& m) {
  // std::map iterates in key order, so the text is the same every night; an empty map gives
  // "map[]".
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += fmt::format("{}{}:{}", first ? "" : " ", k, v);
    first = false;
  }
  return out + "]";
}

}  // namespace

MaintenanceLogs LogsOf(logstore::Store& logs) {
  MaintenanceLogs m;
  // Only the per-stream caps are replaced, and the store's current total cap is passed back as it
  // is. Both lambdas hold logs by reference, so the result must not outlive that store.
  m.SetCaps = [&logs](std::map<std::string, int64_t> caps) { logs.SetCaps(logs.SizeCapMB(), std::move(caps)); };
  m.Retention = [&logs](const std::map<std::string, int64_t>& days) { logs.Retention(days); };
  return m;
}

std::string LogStoreDir(store::Store& st, const std::string& dataDir) {
  std::string dir;
  try {
    // A read error or an empty value falls back to dataDir + "/logs".
    dir = st.GetMeta("logs_dir").value_or("");
  } catch (const std::exception&) {
    dir.clear();
  }
  return dir.empty() ? dataDir + "/logs" : dir;
}

namespace {

class settingsJournal : public logstore::RelocationJournal {
 public:
  explicit settingsJournal(store::Store& st) : st_(st) {}
  // A relocation goes Begin, then Commit, then End. A record still in place means the relocation
  // was interrupted. Store errors propagate to the caller.
  std::optional<std::string> Pending() override { return st_.GetMeta(kLogsRelocationKey); }
  void Begin(const std::string& record) override { st_.SetMeta(kLogsRelocationKey, record); }
  void Commit(const std::string& dir) override { st_.SetMeta("logs_dir", dir); }
  std::string Committed() override { return st_.GetMeta("logs_dir").value_or(""); }
  void End() override {
    auto db = st_.DB();
    store::DeleteMeta(db, kLogsRelocationKey);
  }

 private:
  store::Store& st_;
};

}  // namespace

std::unique_ptr<logstore::RelocationJournal> SettingsJournal(store::Store& st) {
  return std::make_unique<settingsJournal>(st);
}

std::string SettledLogStoreDir(store::Store& st, const std::string& dataDir, const LogFn& log) {
  try {
    // Settling runs before logs_dir is read, so the directory returned reflects a finished or
    // abandoned relocation. A failure is logged and the current logs_dir is used anyway.
    logstore::SettleRelocation(*SettingsJournal(st), log);
  } catch (const std::exception& e) {
    if (log) log(std::string("logstore: settling an interrupted relocation failed: ") + e.what());
  }
  return LogStoreDir(st, dataDir);
}

std::string ExportFileName(std::string_view schemaVersion, SysTime day) {
  // The time is floored to a whole day of the system clock. The name is the prefix, the version,
  // '-', an eight-digit year-month-day and the suffix; an empty version leaves the prefix directly
  // followed by '-'.
  const auto days = std::chrono::floor<std::chrono::days>(day);
  const std::chrono::year_month_day ymd(days);
  return fmt::format("{}{}-{:04}{:02}{:02}{}", kExportPrefix, schemaVersion, int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), kExportSuffix);
}

std::optional<ExportName> ParseExportFileName(std::string_view name) {
  if (!name.starts_with(kExportPrefix) || !name.ends_with(kExportSuffix)) return std::nullopt;
  std::string_view mid = name.substr(kExportPrefix.size(), name.size() - kExportPrefix.size() - kExportSuffix.size());
  // rfind takes the last dash, and the digit check below rejects a version holding any other.
  const size_t dash = mid.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view version = mid.substr(0, dash), date = mid.substr(dash + 1);
  if (date.size() != 8 || !AllDigits(date) || !AllDigits(version) || version.size() > 9) return std::nullopt;
  ExportName n;
  // After the checks above, Number sees one to nine digits or exactly eight, so both dereferences
  // hold; an empty version reads as 0.
  n.version = version.empty() ? 0 : *Number(version);
  n.date = *Number(date);
  // 12345678 gives month 56 and is rejected. Days 1 to 31 pass in any month.
  const int64_t month = n.date / 100 % 100, dayOfMonth = n.date % 100;
  if (month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > 31) return std::nullopt;
  return n;
}

Maintenance::Maintenance(store::Store& st, std::optional<MaintenanceLogs> logs, std::string dataDir, LogFn log)
    : St(st), Logs(std::move(logs)), DataDir(std::move(dataDir)), Log(log ? std::move(log) : DiscardLog()) {}

SysTime Maintenance::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

void Maintenance::stamp(std::string_view key, const std::string& value) {
  // Stamps are informational, so a failed write is ignored.
  try {
    St.SetMeta(key, value);
  } catch (const std::exception&) {
  }
}

void Maintenance::Run(const Ctx& ctx) {
  // The first pass waits kMaintenanceFirstDelay, and the loop ends as soon as a sleep reports that
  // ctx has ended.
  if (!SleepFor(ctx, kMaintenanceFirstDelay)) return;
  do {
    RunOnce(ctx);
  } while (SleepFor(ctx, kMaintenancePeriod));
}

bool Maintenance::RunOnce(const Ctx& ctx) {
  const SysTime t = now();
  // The step call is written before "&& ok", so every step still runs after an earlier failure;
  // the reverse order would short-circuit past it.
  bool ok = logStep(ctx, t);
  ok = exportStep(ctx, t) && ok;
  // Returns nothing, so its failures never turn the pass's result false.
  thinMetrics(ctx, t);
  ok = snapshot(ctx, t) && ok;
  ok = pruneSnapshots(ctx, t) && ok;
  stamp("maint_last_run_utc", FormatRFC3339(t));
  Log(ok ? "nightly maintenance complete" : "nightly maintenance finished with errors");
  return ok;
}

bool Maintenance::logStep(const Ctx&, SysTime t) {
  std::unique_ptr<logstore::Store> own;
  // Injected Logs take precedence. Without them a store is opened for this pass only and closed at
  // the end.
  std::optional<MaintenanceLogs> logs = Logs;
  if (!logs) {
    try {
      own = logstore::Store::Open(LogStoreDir(St, DataDir));
    } catch (const std::exception& e) {
      Log(fmt::format("log store unavailable, retention skipped: {}", e.what()));
      return false;
    }
    logs = LogsOf(*own);
  }
  std::map<std::string, int64_t> days, caps;
  try {
    // A failed read clears both maps, so they are never left half filled.
    for (const auto& r : store::RetentionRows(St)) {
      days[r.Stream] = r.RetainDays;
      caps[r.Stream] = r.SizeCapMB;
    }
  } catch (const std::exception&) {
    days.clear();
    caps.clear();
  }
  if (logs->SetCaps) logs->SetCaps(caps);

  // With a missing or non-positive audit value, the audit table is not trimmed.
  const int64_t auditDays = days.count("audit") ? days["audit"] : 0;
  if (auditDays > 0) {
    // 365 days gives a cutoff 365 days before t.
    const std::string cutoff = FormatRFC3339(t - std::chrono::days(auditDays));
    try {
      const int n = store::TrimAuditBefore(St, cutoff);
      Log(fmt::format("audit retention: trimmed {} rows older than {} days", n, auditDays));
    } catch (const std::exception&) {
    }
  }

  bool ok = true;
  try {
    // Throwing sends a missing retention step down the same logged failure path as a failing one.
    if (!logs->Retention) throw Error("day files kept: this log store has no retention step", ErrorKind::Unavailable);
    logs->Retention(days);
    Log("log retention applied: " + GoMap(days));
  } catch (const std::exception& e) {
    Log(fmt::format("retention: {}", e.what()));
    ok = false;
  }
  // The store opened here is closed even after a failed retention; close errors are ignored.
  if (own) {
    try {
      own->Close();
    } catch (const std::exception&) {
    }
  }
  return ok;
}

bool Maintenance::exportStep(const Ctx& ctx, SysTime t) {
  int64_t enabled = 0, keep = 0;
  std::string path;
  try {
    // With no settings row or a read error, export stays disabled.
    if (const auto c = store::ExportSettings(St)) {
      enabled = c->ExportEnabled;
      path = c->ExportPath;
      keep = c->ExportKeep;
    }
  } catch (const std::exception&) {
    enabled = 0;
  }
  // Export off or without a path counts as success and writes no stamps.
  if (enabled != 1 || path.empty()) return true;
  std::string status = "ok";
  try {
    exportConfig(ctx, path, keep);
  } catch (const std::exception& e) {
    status = std::string("failed: ") + e.what();
    Log("config export " + status);
  }
  // Stamped on success and on failure alike, with status "ok" or "failed: ...".
  stamp("export_last_run_utc", FormatRFC3339(t));
  stamp("export_last_status", status);
  return status == "ok";
}

void Maintenance::exportConfig(const Ctx& ctx, const std::string& dir, int64_t keep) {
  // A relative path would land wherever the process happens to run.
  if (dir.empty() || dir[0] != '/') throw Error("export path must be absolute: " + dir, ErrorKind::BadInput);
  // Checked before MakeDirs, so no directory is created for a path that is refused.
  if (fs::IsSystemDirectory(dir)) throw Error("export path is a system directory: " + dir, ErrorKind::BadInput);
  fs::MakeDirs(dir, 0700);
  const store::Intent in = St.LoadIntent(ctx);
  std::string version;
  try {
    version = St.SchemaVersion().value_or("");
  } catch (const std::exception&) {
    version.clear();
  }
  // Only digits go into the name: the version is read back from it by rotation.
  if (!AllDigits(version)) version.clear();
  WritePrivateFile(dir, ExportFileName(version, now()), in.JSON());

  // keep of zero or less turns rotation off.
  if (keep <= 0) return;
  const auto files = ExportFiles(dir);
  if (files.size() <= size_t(keep)) return;
  // The file just written is among those counted: keep = 3 with five files unlinks the two oldest.
  // Unlink failures are ignored.
  for (size_t i = 0; i < files.size() - size_t(keep); ++i) ::unlink((dir + "/" + files[i].second).c_str());
}

void Maintenance::thinMetrics(const Ctx& ctx, SysTime t) {
  // 720 hours is 30 days: samples older than that are deleted, and samples older than 48 hours are
  // thinned.
  const std::string month = FormatRFC3339(t - std::chrono::hours(720));
  const std::string twoDays = FormatRFC3339(t - std::chrono::hours(48));
  try {
    St.WithTx(ctx, [&](store::Tx& tx) {
      // The inner catches let the thinning run after a failed delete.
      try {
        store::DeleteMetricSamplesBefore(tx, month);
      } catch (const std::exception&) {
      }
      try {
        // One sample per minute survives two days: the lowest id of each minute.
        store::ThinRawMetricSamplesBefore(tx, twoDays);
      } catch (const std::exception&) {
      }
    });
  } catch (const std::exception&) {
    // Tried again next night.
  }
}

bool Maintenance::snapshot(const Ctx& ctx, SysTime t) {
  try {
    const store::Intent in = St.LoadIntent(ctx);
    const std::string json = in.JSON();
    // Stored under t's timestamp, the same instant the whole pass uses.
    store::AddNightlySnapshot(ctx, St, FormatRFC3339(t), json);
  } catch (const std::exception& e) {
    Log(fmt::format("nightly snapshot failed: {}", e.what()));
    return false;
  }
  return true;
}

bool Maintenance::pruneSnapshots(const Ctx& ctx, SysTime t) {
  try {
    const auto r = store::ReadSnapshotRetention(St);
    // What an upgrade or an interrupted upkeep left stored whole is packed first, a
    // snapshot per transaction, so pruning never rewrites many whole texts at once.
    store::PackWaitingSnapshots(ctx, St);
    // Snapshots are pruned against a cutoff KeepDays before t.
    const auto pruned = store::PruneSnapshots(ctx, St, r, FormatRFC3339(t - std::chrono::days(r.KeepDays)),
                                              apply::CommitConfirm::SnapshotsInUse);
    // Reclaiming space and logging happen only when something was removed.
    if (pruned.Removed() == 0) return true;
    const int64_t freed = store::ReclaimSpace(St);
    Log(fmt::format("{}; {} bytes given back", pruned.Describe(r), freed));
  } catch (const std::exception& e) {
    Log(fmt::format("snapshot retention failed: {}", e.what()));
    return false;
  }
  return true;
}

LoopSpec MaintenancePart(store::Store& st, std::function<logstore::Store*()> logs, std::string dataDir) {
  // Shared by every copy of the pass lambda. The Maintenance is built on the first pass with that
  // pass's LogFn and then reused, so logs() is asked once; when it gives nullptr, each night opens
  // its own log store.
  auto made = std::make_shared<std::unique_ptr<Maintenance>>();
  return LoopSpec{.name = "maintenance",
                  .tag = "worker",
                  .firstDelay = kMaintenanceFirstDelay,
                  .period = kMaintenancePeriod,
                  .pass = [&st, logs = std::move(logs), dataDir = std::move(dataDir), made](const Ctx& c,
                                                                                          const LogFn& l) {
                    if (!*made) {
                      std::optional<MaintenanceLogs> ml;
                      if (auto* open = logs ? logs() : nullptr) ml = LogsOf(*open);
                      *made = std::make_unique<Maintenance>(st, ml, dataDir, l);
                    }
                    (*made)->RunOnce(c);
                  }};
}

Service UpkeepPart(store::Store& st) {
  return TaskService("upkeep", "worker", [&st](const Ctx& c, const LogFn& l) {
    // Runs under the task's context and logger, with the same SnapshotsInUse the pruning uses.
    store::RunUpkeep(c, st, l, apply::CommitConfirm::SnapshotsInUse);
  });
}

}  // namespace brx::workers
