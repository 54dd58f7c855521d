#include "store/snapshots.h"

#include <charconv>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/error.h"
#include "store/bind.h"
#include "store/meta.h"

namespace brx::store {

int64_t InsertSnapshot(SqlRunner& db, std::string_view kind, const std::string& createdUTC, const std::string& label,
                       const std::string& intentJSON, bool confirmed) {
  try {
    SQLite::Statement insert(
        db.Raw(),
        "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
        "VALUES(?,?,?,?,?,(SELECT CAST(value AS INTEGER) FROM schema_meta WHERE key='schema_version'))");
    insert.bind(1, createdUTC);
    insert.bind(2, label);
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
  db.Exec("UPDATE config_snapshot SET confirmed=1 WHERE kind='apply' AND confirmed=0 AND id>=?", {first});
}

void ConfirmSnapshot(SqlRunner& db, int64_t id) { db.Exec("UPDATE config_snapshot SET confirmed=1 WHERE id=?", {id}); }

void AppendSnapshotLabel(SqlRunner& db, int64_t id, std::string_view suffix) {
  db.Exec("UPDATE config_snapshot SET label=COALESCE(label,'') || ? WHERE id=?", {std::string(suffix), id});
}

int64_t NewestConfirmedSnapshotBefore(SqlRunner& db, int64_t before, int64_t schema) {
  auto row = db.QueryRow(
      "SELECT id FROM config_snapshot WHERE confirmed=1 AND id<? AND COALESCE(schema_version,0)>=? "
      "ORDER BY id DESC LIMIT 1",
      {before, schema});
  return row ? AsInt((*row)[0]) : 0;
}

int64_t NewestConfirmedApplyAfter(SqlRunner& db, int64_t after) {
  auto row = db.QueryRow("SELECT MAX(id) FROM config_snapshot WHERE kind='apply' AND confirmed=1 AND id>?", {after});
  return row ? AsInt((*row)[0]) : 0;
}

std::vector<int64_t> SnapshotIDsFrom(SqlRunner& db, int64_t first) {
  std::vector<int64_t> ids;
  for (const auto& r : db.Query("SELECT id FROM config_snapshot WHERE id>=?", {first})) ids.push_back(AsInt(r[0]));
  return ids;
}

std::optional<SnapshotSummary> FindSnapshot(SqlRunner& db, int64_t id) {
  auto r = db.QueryRow("SELECT id,created_utc,COALESCE(label,''),kind,confirmed FROM config_snapshot WHERE id=?", {id});
  if (!r) return std::nullopt;
  return SnapshotSummary{AsInt((*r)[0]), AsText((*r)[1]), AsText((*r)[2]), AsText((*r)[3]), AsInt((*r)[4])};
}

std::optional<StoredSnapshot> ReadSnapshot(SqlRunner& db, int64_t id) {
  auto r =
      db.QueryRow("SELECT intent_json, COALESCE(schema_version,0), confirmed FROM config_snapshot WHERE id=?", {id});
  if (!r) return std::nullopt;
  return StoredSnapshot{AsText((*r)[0]), AsInt((*r)[1]), AsInt((*r)[2]) == 1};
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
  auto db = st.DB();
  for (const auto& r : db.Query(
           "SELECT id,created_utc,COALESCE(label,'') AS label,kind,confirmed FROM config_snapshot ORDER BY id DESC LIMIT "
           "100"))
    out.push_back({AsInt(r[0]), AsText(r[1]), AsText(r[2]), AsText(r[3]), AsInt(r[4])});
  return out;
}

std::optional<std::string> SnapshotIntentJSON(Store& st, int64_t id) {
  auto row = st.DB().QueryRow("SELECT intent_json,COALESCE(label,'') FROM config_snapshot WHERE id=?", {id});
  if (!row) return std::nullopt;
  return AsText((*row)[0]);
}

int64_t CountSnapshots(Store& st) {
  auto row = st.DB().QueryRow("SELECT COUNT(*) FROM config_snapshot");
  return row ? AsInt((*row)[0]) : 0;
}

}  // namespace brx::store

namespace brx::store {

namespace {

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
  const SnapshotRetention def;
  return {settingOr(st, kSnapshotKeepKey, def.Keep, 1, kSnapshotKeepMax),
          settingOr(st, kSnapshotKeepDaysKey, def.KeepDays, 0, kSnapshotKeepDaysMax)};
}

void WriteSnapshotRetention(SqlRunner& db, const SnapshotRetention& r) {
  WriteMeta(db, kSnapshotKeepKey, std::to_string(r.Keep));
  WriteMeta(db, kSnapshotKeepDaysKey, std::to_string(r.KeepDays));
}

int64_t PruneSnapshots(const Ctx& ctx, Store& st, const SnapshotRetention& r, const std::string& cutoffUTC,
                       const std::function<std::set<int64_t>(SqlRunner&)>& inUse) {
  int64_t removed = 0;
  st.WithTx(ctx, [&](Tx& tx) {
    const std::set<int64_t> keep = inUse ? inUse(tx) : std::set<int64_t>{};
    std::vector<int64_t> victims;
    int64_t rank = 0;
    for (const auto& row : tx.Query("SELECT id, created_utc FROM config_snapshot ORDER BY id DESC")) {
      const int64_t id = AsInt(row[0]);
      if (++rank <= r.Keep || AsText(row[1]) >= cutoffUTC || keep.count(id)) continue;
      victims.push_back(id);
    }
    for (int64_t id : victims) tx.Exec("DELETE FROM config_snapshot WHERE id=?", {id});
    removed = int64_t(victims.size());
  });
  return removed;
}

int64_t ReclaimSpace(Store& st) {
  const int64_t pageSize = pragmaInt(st, "PRAGMA page_size");
  const int64_t before = pragmaInt(st, "PRAGMA page_count");
  if (pragmaInt(st, "PRAGMA freelist_count") == 0) return 0;
  constexpr int64_t kIncremental = 2;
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
    db.Exec("VACUUM");
  }
  try {
    st.DB().Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception&) {
    // a reader holds the log; the next checkpoint shrinks it
  }
  return (before - pragmaInt(st, "PRAGMA page_count")) * pageSize;
}

}  // namespace brx::store
