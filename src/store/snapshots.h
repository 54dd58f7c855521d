// Configuration snapshots: the one insert of every kind, the apply's window of snapshots
// awaiting confirmation, the list, a snapshot's stored intent, and how many there are.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/timefmt.h"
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

// A snapshot of that kind ("apply", "nightly", "manual") stamped with the stored schema
// version, on a connection the caller holds; the intent text is bound in place (a large
// intent is not copied for the statement). Its id.
int64_t InsertSnapshot(SqlRunner& db, std::string_view kind, const std::string& createdUTC, const std::string& label,
                       const std::string& intentJSON, bool confirmed);

// ---- the commit-confirm window, on a connection the caller holds

// Confirms every unconfirmed "apply" snapshot from id first on.
void ConfirmApplySnapshotsFrom(SqlRunner& db, int64_t first);
void ConfirmSnapshot(SqlRunner& db, int64_t id);
void AppendSnapshotLabel(SqlRunner& db, int64_t id, std::string_view suffix);
// The newest confirmed snapshot with an id below before and a schema version (for one not
// stamped yet, what its text shows) of at least schema; 0 when there is none.
int64_t NewestConfirmedSnapshotBefore(SqlRunner& db, int64_t before, int64_t schema);
// The newest confirmed "apply" snapshot with an id above after; 0 when there is none.
int64_t NewestConfirmedApplyAfter(SqlRunner& db, int64_t after);
// The ids of every snapshot from first on.
std::vector<int64_t> SnapshotIDsFrom(SqlRunner& db, int64_t first);
// One snapshot as the list shows it; nullopt when there is none.
std::optional<SnapshotSummary> FindSnapshot(SqlRunner& db, int64_t id);
// A snapshot's stored intent with what a restore of it checks.
struct StoredSnapshot {
  std::string IntentJSON;
  int64_t SchemaVersion = 0;  // not stamped yet: what its text shows
  bool Confirmed = false;
};
std::optional<StoredSnapshot> ReadSnapshot(SqlRunner& db, int64_t id);

// In one transaction, a confirmed "nightly" snapshot of intentJSON taken at createdUTC,
// stamped with the stored schema version.
void AddNightlySnapshot(const Ctx& ctx, Store& st, const std::string& createdUTC, const std::string& intentJSON);
// A confirmed "manual" snapshot with that label, stamped with the stored schema version; its id.
int64_t AddManualSnapshot(SqlRunner& db, const std::string& createdUTC, const std::string& label,
                          const std::string& intentJSON);
// The 100 newest snapshots, newest first.
std::vector<SnapshotSummary> NewestSnapshots(Store& st);
// The stored intent text of a snapshot; nullopt when there is no such snapshot.
std::optional<std::string> SnapshotIntentJSON(Store& st, int64_t id);
// Every snapshot of any kind.
int64_t CountSnapshots(Store& st);

// Which snapshots every apply and the nightly pass keep: the newest Keep, and those
// younger than KeepDays days within the cap and budget below; beyond those only what
// something still needs (a pending window, the baseline a revert would restore, the one
// the last revert restored).
struct SnapshotRetention {
  // Ten steps back covers a working day of edits; two days cover "what it was yesterday"
  // without holding a week of copies of a large intent (one snapshot of 200,000 DNS rules
  // is about 50 MB).
  int64_t Keep = 10;
  int64_t KeepDays = 2;
  // Beyond the newest Keep, those younger than KeepDays are kept only while the kept ones
  // number at most CountCap and their texts stay within a budget of max(BudgetMinBytes,
  // BudgetNewestTimes x the newest text): a change a second, or a large intent changed
  // often, cannot fill the disk between nightly passes. Not settings: fixed bounds.
  int64_t CountCap = 200;
  int64_t BudgetMinBytes = int64_t{64} << 20;
  int64_t BudgetNewestTimes = 4;
  bool operator==(const SnapshotRetention&) const = default;
};
inline constexpr const char* kSnapshotKeepKey = "snapshot_keep";
inline constexpr const char* kSnapshotKeepDaysKey = "snapshot_keep_days";
inline constexpr int64_t kSnapshotKeepMax = 1000;
inline constexpr int64_t kSnapshotKeepDaysMax = 3650;
// The stored retention; a value missing, unreadable or out of range reads as its default.
SnapshotRetention ReadSnapshotRetention(Store& st);
// Both values, as steps of the caller's transaction; throws brx::Error.
void WriteSnapshotRetention(SqlRunner& db, const SnapshotRetention& r);

// What one pruning removed, by the rule that let each go, for the log.
struct PrunedSnapshots {
  std::vector<int64_t> Old;         // older than KeepDays, beyond the newest Keep
  std::vector<int64_t> OverCount;   // young, but CountCap were kept already
  std::vector<int64_t> OverBudget;  // young, but its text would pass the budget
  int64_t Kept = 0;
  int64_t Budget = 0;  // bytes
  int64_t Removed() const;
  // "snapshot retention: removed 302 of 502 snapshots: 290 older than 2 days beyond the
  // newest 10 (ids 1-290); 12 over the cap of 200 kept (ids 291-302)"; "" when none went.
  std::string Describe(const SnapshotRetention& r) const;
};

// How many snapshots stored whole below the newest one pruning packs itself: those an
// apply or the nightly pass just pushed down. More are an upgrade's backlog.
inline constexpr size_t kPackedPerPrune = 2;

// In one transaction: packs the kPackedPerPrune snapshots below the newest into pieces
// (store/snapshot_pieces.h), then deletes every snapshot outside the retention (younger
// means a created_utc at or after cutoffUTC; KeepDays 0 keeps none for its age) that
// inUse, run inside that transaction, does not name. A snapshot's cost in the budget is
// what its pieces add to those of the newer snapshots kept; one not packed yet costs
// nothing and, outside the retention, stays until the upkeep has packed it
// (store/upkeep.h). Returns what went and why.
PrunedSnapshots PruneSnapshots(const Ctx& ctx, Store& st, const SnapshotRetention& r, const std::string& cutoffUTC,
                               const std::function<std::set<int64_t>(SqlRunner&)>& inUse);
// PruneSnapshots with the stored retention, its age rule counted back from now.
PrunedSnapshots BoundSnapshots(const Ctx& ctx, Store& st, SysTime now,
                               const std::function<std::set<int64_t>(SqlRunner&)>& inUse);

// Gives the database's free pages back to the file system and returns the bytes given
// back. In incremental auto-vacuum mode this runs in short steps, each its own statement,
// so other statements of the process run between them; a database still without that mode
// is switched by one VACUUM (a single longer pause, once). The WAL is then truncated.
int64_t ReclaimSpace(Store& st);

}  // namespace brx::store
