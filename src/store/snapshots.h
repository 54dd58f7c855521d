// Configuration snapshots outside an apply: the list, one taken by hand or by the nightly
// pass, a snapshot's stored intent, and how many there are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// A snapshot as the list shows it (no intent).
struct SnapshotSummary {
  int64_t ID = 0;
  std::string CreatedUTC;
  std::string Label;  // NULL reads ""
  std::string Kind;
  int64_t Confirmed = 0;
};

// In one transaction, a confirmed "nightly" snapshot of intentJSON taken at createdUTC,
// stamped with the stored schema version.
void AddNightlySnapshot(const Ctx& ctx, Store& st, const std::string& createdUTC, const std::string& intentJSON);
// A confirmed "manual" snapshot with that label, stamped with the stored schema version; its id.
int64_t AddManualSnapshot(Store& st, const std::string& createdUTC, const std::string& label,
                          const std::string& intentJSON);
// The 100 newest snapshots, newest first.
std::vector<SnapshotSummary> NewestSnapshots(Store& st);
// The stored intent text of a snapshot; nullopt when there is no such snapshot.
std::optional<std::string> SnapshotIntentJSON(Store& st, int64_t id);
// Every snapshot of any kind.
int64_t CountSnapshots(Store& st);

// Which snapshots the nightly pass keeps: the newest Keep, and every one younger than
// KeepDays days; beyond those only what something still needs (a pending window, the
// baseline a revert would restore, the one the last revert restored).
struct SnapshotRetention {
  // Ten steps back covers a working day of edits; two days cover "what it was yesterday"
  // without holding a week of copies of a large intent (one snapshot of 200,000 DNS rules
  // is about 50 MB).
  int64_t Keep = 10;
  int64_t KeepDays = 2;
  bool operator==(const SnapshotRetention&) const = default;
};
inline constexpr const char* kSnapshotKeepKey = "snapshot_keep";
inline constexpr const char* kSnapshotKeepDaysKey = "snapshot_keep_days";
inline constexpr int64_t kSnapshotKeepMax = 1000;
inline constexpr int64_t kSnapshotKeepDaysMax = 3650;
// The stored retention; a value missing, unreadable or out of range reads as its default.
SnapshotRetention ReadSnapshotRetention(Store& st);
// Both values in one transaction; throws brx::Error.
void WriteSnapshotRetention(Store& st, const SnapshotRetention& r);

// Deletes, in one transaction, every snapshot outside the retention (younger means a
// created_utc at or after cutoffUTC) that inUse, run inside that transaction, does not
// name; returns how many went.
int64_t PruneSnapshots(const Ctx& ctx, Store& st, const SnapshotRetention& r, const std::string& cutoffUTC,
                       const std::function<std::set<int64_t>(SqlRunner&)>& inUse);

// Gives the database's free pages back to the file system and returns the bytes given
// back. In incremental auto-vacuum mode this runs in short steps, each its own statement,
// so other statements of the process run between them; a database still without that mode
// is switched by one VACUUM (a single longer pause, once). The WAL is then truncated.
int64_t ReclaimSpace(Store& st);

}  // namespace brx::store
