// Maintenance: the nightly housekeeping pass. It applies log retention and trims the audit
// trail, writes the optional configuration export (the whole intent, secrets included, so
// private to root) and rotates older exports, thins the metric samples, stores a nightly
// snapshot and stamps when it ran. The daemon runs it 5 minutes after start and then 24 h
// after each pass; `brx nightly` runs one pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/log.h"
#include "common/part.h"
#include "common/timefmt.h"
#include "logstore/relocation.h"
#include "store/store.h"

namespace brx::logstore {
class Store;
}

namespace brx::workers {

inline constexpr std::chrono::minutes kMaintenanceFirstDelay{5};
inline constexpr std::chrono::hours kMaintenancePeriod{24};

// What a pass needs of the log store.
struct MaintenanceLogs {
  // Replaces the per-stream size caps (stream -> MiB).
  std::function<void(std::map<std::string, int64_t>)> SetCaps;
  // Removes day files older than the days of their stream; throws on failure. Empty: the
  // pass keeps every day file and counts as failed.
  std::function<void(const std::map<std::string, int64_t>&)> Retention;
};
// The pass's view of a log store; it must outlive the returned functions.
MaintenanceLogs LogsOf(logstore::Store& logs);
// The directory the log store uses, for the daemon and `brx nightly` alike: the logs_dir
// setting a relocation wrote, else dataDir + "/logs" (also when the setting cannot be read).
std::string LogStoreDir(store::Store& st, const std::string& dataDir);
// The schema_meta key holding a relocation under way (logstore::Relocation).
inline constexpr const char* kLogsRelocationKey = "logs_relocation";
// The log store's relocation record and its logs_dir setting, in st's schema_meta.
std::unique_ptr<logstore::RelocationJournal> SettingsJournal(store::Store& st);
// The daemon's start: a relocation an earlier run left half-done is finished or taken back
// (a failure is logged and tried again at the next relocation), then LogStoreDir. Only the
// daemon, the one process that relocates, may settle.
std::string SettledLogStoreDir(store::Store& st, const std::string& dataDir, const LogFn& log);

// "corvane-config-v<schema version>-<YYYYMMDD>.json".
std::string ExportFileName(std::string_view schemaVersion, SysTime day);
struct ExportName {
  int64_t version = 0;  // 0 when the name carries none
  int64_t date = 0;     // YYYYMMDD as a number
};
// The version and date of an export file name this program writes; nullopt for any other.
std::optional<ExportName> ParseExportFileName(std::string_view name);

class Maintenance {
 public:
  // logs empty: each pass opens the log store at LogStoreDir for its log step.
  Maintenance(store::Store& st, std::optional<MaintenanceLogs> logs, std::string dataDir, LogFn log);

  store::Store& St;
  std::optional<MaintenanceLogs> Logs;
  std::string DataDir;
  LogFn Log;
  std::function<SysTime()> Now;  // empty: the system clock

  // Waits kMaintenanceFirstDelay, runs a pass, then one kMaintenancePeriod after the end
  // of each pass, until ctx ends.
  void Run(const Ctx& ctx);
  // One pass. Every step runs whatever the others did; false when one of them failed.
  bool RunOnce(const Ctx& ctx);
  // Writes today's export into dir and rotates to keep files; throws on failure.
  void exportConfig(const Ctx& ctx, const std::string& dir, int64_t keep);

 private:
  bool logStep(const Ctx& ctx, SysTime now);
  bool exportStep(const Ctx& ctx, SysTime now);
  void thinMetrics(const Ctx& ctx, SysTime now);
  bool snapshot(const Ctx& ctx, SysTime now);
  // Prunes the snapshots beyond their retention and gives the space back.
  bool pruneSnapshots(const Ctx& ctx, SysTime now);
  void stamp(std::string_view key, const std::string& value);
  SysTime now() const;
};

// The nightly part "maintenance" (tagged "worker"): a RunOnce kMaintenanceFirstDelay after
// the start, then one kMaintenancePeriod after each. The worker is made at the first pass,
// with the log store logs() answers then (none: each pass opens its own).
LoopSpec MaintenancePart(store::Store& st, std::function<logstore::Store*()> logs, std::string dataDir);

// The part "upkeep" (tagged "worker"): once after ready, the work an upgrade left
// (store/upkeep.h), beside the API.
Service UpkeepPart(store::Store& st);

}  // namespace brx::workers
