/*
 * Stores configuration snapshots in config_snapshot, reads them back whole, and decides which to
 * keep. Each insert takes its schema version from schema_meta through a subselect, and each read
 * of intent_json goes through SnapshotText so a packed snapshot is rejoined from its pieces.
 * PruneSnapshots does all its work in one transaction: it packs the snapshots just below the
 * newest, sets a byte budget from the newest text, and walks from newest to oldest. Each snapshot
 * is charged only for pieces that newer kept ones do not already hold, and deletions come after
 * the walk. ReclaimSpace runs statement by statement on the Store's connection rather than in a
 * transaction.
 */
#include "store/snapshots.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "common/error.h"
#include "store/bind.h"
#include "store/meta.h"
#include "store/migrate.h"
#include "store/snapshot_pieces.h"

namespace brx::store {

// The scalar subselect yields NULL when schema_meta has no schema_version row, so the snapshot is
// then stored unstamped.
int64_t InsertSnapshot(SqlRunner& db, std::string_view kind, const std::string& createdUTC, const std::string& label,
                       const std::string& intentJSON, bool confirmed) {
  try {
    SQLite::Statement insert(
        db.Raw(),
        "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
        "VALUES(?,?,?,?,?,(SELECT CAST(value AS INTEGER) FROM schema_meta WHERE key='schema_version'))");
    insert.bind(1, createdUTC);
    insert.bind(2, label);
    // bindNoCopy leaves SQLite reading intentJSON's own buffer, so the string must stay alive and
    // unchanged until exec returns; as a reference parameter it outlives the statement.
    insert.bindNoCopy(3, intentJSON);
    insert.bind(4, std::string(kind));
    insert.bind(5, int64_t{confirmed ? 1 : 0});
    insert.exec();
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e);
  }
  return db.LastInsertRowID();
}

void ConfirmApplySnapshotsFrom(SqlRunner& db, int64_t first) {
  // Only unconfirmed "apply" rows are touched, from first upward, which includes any inserted
  // after first.
  db.Exec("UPDATE config_snapshot SET confirmed=1 WHERE kind='apply' AND confirmed=0 AND id>=?", {first});
}

void ConfirmSnapshot(SqlRunner& db, int64_t id) { db.Exec("UPDATE config_snapshot SET confirmed=1 WHERE id=?", {id}); }

void AppendSnapshotLabel(SqlRunner& db, int64_t id, std::string_view suffix) {
  db.Exec("UPDATE config_snapshot SET label=COALESCE(label,'') || ? WHERE id=?", {std::string(suffix), id});
}

// The schema expression is spliced in as SQL text, while before and schema stay bound parameters.
int64_t NewestConfirmedSnapshotBefore(SqlRunner& db, int64_t before, int64_t schema) {
  auto row = db.QueryRow(
      fmt::format("SELECT id FROM config_snapshot WHERE confirmed=1 AND id<? AND {}>=? ORDER BY id DESC LIMIT 1",
                  kSnapshotSchemaSQL),
      {before, schema});
  return row ? AsInt((*row)[0]) : 0;
}

int64_t NewestConfirmedApplyAfter(SqlRunner& db, int64_t after) {
  // MAX always returns one row, which is NULL when nothing matches; AsInt reads NULL as 0, so
  // "none" comes back as 0.
  auto row = db.QueryRow("SELECT MAX(id) FROM config_snapshot WHERE kind='apply' AND confirmed=1 AND id>?", {after});
  return row ? AsInt((*row)[0]) : 0;
}

std::vector<int64_t> SnapshotIDsFrom(SqlRunner& db, int64_t first) {
  std::vector<int64_t> ids;
  for (const auto& r : db.Query("SELECT id FROM config_snapshot WHERE id>=?", {first})) ids.push_back(AsInt(r[0]));
  return ids;
}

std::optional<SnapshotSummary> FindSnapshot(SqlRunner& db, int64_t id) {
  // COALESCE makes a NULL label read as "".
  auto r = db.QueryRow("SELECT id,created_utc,COALESCE(label,''),kind,confirmed FROM config_snapshot WHERE id=?", {id});
  if (!r) return std::nullopt;
  return SnapshotSummary{AsInt((*r)[0]), AsText((*r)[1]), AsText((*r)[2]), AsText((*r)[3]), AsInt((*r)[4])};
}

std::optional<StoredSnapshot> ReadSnapshot(SqlRunner& db, int64_t id) {
  auto r =
      db.QueryRow(fmt::format("SELECT intent_json, {}, confirmed FROM config_snapshot WHERE id=?", kSnapshotSchemaSQL),
                  {id});
  if (!r) return std::nullopt;
  // SnapshotText rejoins a packed text and throws rather than return a shortened one.
  return StoredSnapshot{SnapshotText(db, id, AsText((*r)[0])), AsInt((*r)[1]), AsInt((*r)[2]) == 1};
}

void AddNightlySnapshot(const Ctx& ctx, Store& st, const std::string& createdUTC, const std::string& intentJSON) {
  st.WithTx(ctx, [&](Tx& tx) { InsertSnapshot(tx, "nightly", createdUTC, "nightly", intentJSON, true); });
}

}  // namespace brx::store

namespace brx::store {

int64_t AddManualSnapshot(SqlRunner& db, const std::string& createdUTC, const std::string& label,
                          const std::string& intentJSON) {
  return InsertSnapshot(db, "manual", createdUTC, label, intentJSON, true);
}

std::vector<SnapshotSummary> NewestSnapshots(Store& st) {
  std::vector<SnapshotSummary> out;
  // The Conn holds the connection's lock until it goes out of scope, so the query and its rows are
  // read under one lock.
  auto db = st.DB();
  for (const auto& r : db.Query(
           "SELECT id,created_utc,COALESCE(label,'') AS label,kind,confirmed FROM config_snapshot ORDER BY id DESC LIMIT "
           "100"))
    out.push_back({AsInt(r[0]), AsText(r[1]), AsText(r[2]), AsText(r[3]), AsInt(r[4])});
  return out;
}

std::optional<std::string> SnapshotIntentJSON(Store& st, int64_t id) {
  auto db = st.DB();
  auto row = db.QueryRow("SELECT intent_json FROM config_snapshot WHERE id=?", {id});
  if (!row) return std::nullopt;
  // This does the same as ReadSnapshot, but on the Store's locked connection instead of the
  // caller's.
  return SnapshotText(db, id, AsText((*row)[0]));
}

int64_t CountSnapshots(Store& st) {
  auto row = st.DB().QueryRow("SELECT COUNT(*) FROM config_snapshot");
  return row ? AsInt((*row)[0]) : 0;
}

}  // namespace brx::store

namespace brx::store {

namespace {

// The whole string must parse as an integer within [lo, hi]; otherwise def is returned. For
// example, "12x" or a keep of "0" (lo 1) gives def, and so does an exception from GetMeta.
int64_t settingOr(Store& st, const char* key, int64_t def, int64_t lo, int64_t hi) {
  try {
    const auto v = st.GetMeta(key);
    if (!v) return def;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size() || n < lo || n > hi) return def;
    return n;
  } catch (const std::exception&) {
    return def;
  }
}

int64_t pragmaInt(Store& st, const char* pragma) {
  auto row = st.DB().QueryRow(pragma);
  return row ? AsInt((*row)[0]) : 0;
}

// Pages handed back per step of an incremental vacuum: a few MiB, a short pause.
constexpr int64_t kVacuumStepPages = 1024;

}  // namespace

SnapshotRetention ReadSnapshotRetention(Store& st) {
  SnapshotRetention r;
  // Keep is bounded to 1..1000 and KeepDays to 0..3650; the other fields keep their fixed
  // defaults.
  r.Keep = settingOr(st, kSnapshotKeepKey, r.Keep, 1, kSnapshotKeepMax);
  r.KeepDays = settingOr(st, kSnapshotKeepDaysKey, r.KeepDays, 0, kSnapshotKeepDaysMax);
  return r;
}

void WriteSnapshotRetention(SqlRunner& db, const SnapshotRetention& r) {
  WriteMeta(db, kSnapshotKeepKey, std::to_string(r.Keep));
  WriteMeta(db, kSnapshotKeepDaysKey, std::to_string(r.KeepDays));
}

int64_t PrunedSnapshots::Removed() const { return int64_t(Old.size() + OverCount.size() + OverBudget.size()); }

namespace {

// "3-7, 9, 12-13": ids in ranges, ascending.
std::string idRanges(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  // Runs of consecutive ids collapse: {9,3,4,5,12} sorts to 3,4,5,9,12 and prints "3-5, 9, 12".
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j + 1 < ids.size() && ids[j + 1] == ids[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? std::to_string(ids[i]) : fmt::format("{}-{}", ids[i], ids[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string PrunedSnapshots::Describe(const SnapshotRetention& r) const {
  if (Removed() == 0) return "";
  std::vector<std::string> why;
  auto add = [&](const std::vector<int64_t>& ids, const std::string& reason) {
    if (!ids.empty()) why.push_back(fmt::format("{} {} (ids {})", ids.size(), reason, idRanges(ids)));
  };
  add(Old, fmt::format("older than {} days beyond the newest {}", r.KeepDays, r.Keep));
  add(OverCount, fmt::format("over the cap of {} kept", r.CountCap));
  // The shift truncates to whole MiB: 67,108,864 bytes prints as 64.
  add(OverBudget, fmt::format("over the budget of {} MiB of snapshot text", Budget >> 20));
  // The total counts only removed plus kept, so whole-text victims left for the upkeep appear in
  // neither figure.
  std::string line = fmt::format("snapshot retention: removed {} of {} snapshots: ", Removed(), Removed() + Kept);
  for (size_t i = 0; i < why.size(); ++i) line += (i ? "; " : "") + why[i];
  return line;
}

PrunedSnapshots PruneSnapshots(const Ctx& ctx, Store& st, const SnapshotRetention& r, const std::string& cutoffUTC,
                               const std::function<std::set<int64_t>(SqlRunner&)>& inUse) {
  PrunedSnapshots out;
  st.WithTx(ctx, [&](Tx& tx) {
    out = PrunedSnapshots{};
    // inUse runs on this transaction, so the ids it names match the rows read next.
    const std::set<int64_t> needed = inUse ? inUse(tx) : std::set<int64_t>{};
    // Whether a text is stored whole is read from the lists: length() would read every
    // whole text through.
    const auto rows = tx.Query(
        "SELECT id, created_utc, id NOT IN (SELECT snapshot_id FROM snapshot_packed) FROM config_snapshot "
        "ORDER BY id DESC");
    if (rows.empty()) return;
    // Only the newest keeps its whole text. The one or two an apply just pushed down are
    // packed here; a backlog (snapshots an older release stored whole) is the upkeep's,
    // one per transaction, so this pass stays short.
    std::vector<bool> whole(rows.size());
    // Only positions 1 to kPackedPerPrune are packed, never the newest. With ids 50, 49, 48 and 47
    // all whole, 49 and 48 are packed and 47 stays whole.
    for (size_t i = 0; i < rows.size(); ++i) {
      whole[i] = AsInt(rows[i][2]) > 0;
      if (i > 0 && i <= kPackedPerPrune && whole[i]) {
        PackSnapshot(tx, AsInt(rows[i][0]));
        whole[i] = false;
      }
    }
    const auto sizes = PieceSizes(tx);
    // A piece missing from the size map counts as 0 bytes.
    const auto sizeOf = [&](int64_t piece) {
      const auto it = sizes.find(piece);
      return it == sizes.end() ? int64_t{0} : it->second;
    };
    // The newest is whole unless it was packed while a newer one stood (since removed).
    int64_t newestBytes = 0;
    if (whole[0])
      newestBytes = AsInt((*tx.QueryRow("SELECT length(intent_json) FROM config_snapshot WHERE id=?",
                                        {AsInt(rows[0][0])}))[0]);
    else
      for (int64_t p : SnapshotPieceIDs(tx, AsInt(rows[0][0]))) newestBytes += sizeOf(p);
    // For a newest text of 30 MB the budget is 120 MB; for one of 1 MB it is the 64 MiB floor.
    out.Budget = std::max(r.BudgetMinBytes, r.BudgetNewestTimes * newestBytes);

    // Newest first, each snapshot costs what its pieces add to those of the newer ones kept.
    // An older one still whole costs nothing until the upkeep has packed it: what it shares
    // with the others is not known yet, and it is already on the disk.
    std::unordered_set<int64_t> held;
    int64_t bytes = 0, kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const int64_t id = AsInt(rows[i][0]);
      const auto pieces = whole[i] ? std::vector<int64_t>{} : SnapshotPieceIDs(tx, id);
      // Only a whole newest is charged its full length. A packed snapshot is charged each distinct
      // piece once, skipping pieces that newer kept snapshots hold. For example, with the newest
      // on {A,B}, an older list {A,C,C} adds only size(C).
      int64_t adds = i == 0 && whole[0] ? newestBytes : 0;
      std::unordered_set<int64_t> counted;
      for (int64_t p : pieces)
        if (!held.count(p) && counted.insert(p).second) adds += sizeOf(p);
      // The timestamps are compared as strings, so created_utc and cutoffUTC must share one format
      // for the order to follow time. With KeepDays 0, nothing counts as young.
      const bool young = r.KeepDays > 0 && AsText(rows[i][1]) >= cutoffUTC;
      const bool keep =
          int64_t(i) < r.Keep || needed.count(id) || (young && kept < r.CountCap && bytes + adds <= out.Budget);
      // Removing a text stored whole writes it over in the WAL (deleted content is zeroed):
      // such victims wait for the upkeep, which packs them one per transaction first.
      if (!keep && whole[i]) continue;
      if (keep) {
        ++kept;
        bytes += adds;
        held.insert(pieces.begin(), pieces.end());
      } else if (!young) {
        out.Old.push_back(id);
      } else if (kept >= r.CountCap) {
        out.OverCount.push_back(id);
      } else {
        out.OverBudget.push_back(id);
      }
    }
    // Deleting only after the walk lets every decision see all the rows; DeleteSnapshot also drops
    // pieces that no list names any more.
    for (const auto* ids : {&out.Old, &out.OverCount, &out.OverBudget})
      for (int64_t id : *ids) DeleteSnapshot(tx, id);
    out.Kept = kept;
  });
  return out;
}

PrunedSnapshots BoundSnapshots(const Ctx& ctx, Store& st, SysTime now,
                               const std::function<std::set<int64_t>(SqlRunner&)>& inUse) {
  const auto r = ReadSnapshotRetention(st);
  // The cutoff is KeepDays days before now; with 0, the cutoff is now, but no snapshot counts as
  // young anyway.
  return PruneSnapshots(ctx, st, r, FormatRFC3339(now - std::chrono::days(r.KeepDays)), inUse);
}

int64_t ReclaimSpace(Store& st) {
  const int64_t pageSize = pragmaInt(st, "PRAGMA page_size");
  const int64_t before = pragmaInt(st, "PRAGMA page_count");
  // page_count is read before this check so the result measures what vacuuming frees; with no free
  // pages nothing runs and 0 is returned.
  if (pragmaInt(st, "PRAGMA freelist_count") == 0) return 0;
  constexpr int64_t kIncremental = 2;
  // An auto_vacuum of 2 is SQLite's incremental mode.
  if (pragmaInt(st, "PRAGMA auto_vacuum") == kIncremental) {
    // Each step takes the connection on its own; between steps the rest of the daemon runs.
    for (int64_t left = pragmaInt(st, "PRAGMA freelist_count"); left > 0;) {
      st.DB().Exec("PRAGMA incremental_vacuum(" + std::to_string(kVacuumStepPages) + ")");
      const int64_t now = pragmaInt(st, "PRAGMA freelist_count");
      if (now >= left) break;  // nothing more would go
      left = now;
    }
  } else {
    auto db = st.DB();
    db.Exec("PRAGMA auto_vacuum = INCREMENTAL");
    // An existing database takes the new auto_vacuum mode only at VACUUM, which SQLite will not
    // run inside a transaction; the Conn holds the lock throughout.
    db.Exec("VACUUM");
  }
  try {
    st.DB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // a reader holds the log; the next checkpoint shrinks it
  }
  // The pages dropped times the page size give the bytes returned: for example, 1000 pages of 4096
  // bytes make 4,096,000.
  return (before - pragmaInt(st, "PRAGMA page_count")) * pageSize;
}

}  // namespace brx::store
