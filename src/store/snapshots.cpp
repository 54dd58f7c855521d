#include "store/snapshots.h"

namespace brx::store {

void AddNightlySnapshot(const Ctx& ctx, Store& st, const std::string& createdUTC, const std::string& intentJSON) {
  st.WithTx(ctx, [&](Tx& tx) {
    tx.Exec(
        "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
        "VALUES(?,'nightly',?,'nightly',1,(SELECT CAST(value AS INTEGER) FROM schema_meta "
        "WHERE key='schema_version'))",
        {createdUTC, intentJSON});
  });
}

}  // namespace brx::store

namespace brx::store {

int64_t AddManualSnapshot(Store& st, const std::string& createdUTC, const std::string& label,
                          const std::string& intentJSON) {
  auto db = st.DB();
  db.Exec(
      "INSERT INTO config_snapshot (created_utc,label,intent_json,kind,confirmed,schema_version) VALUES "
      "(?,?,?,'manual',1,(SELECT CAST(value AS INTEGER) FROM schema_meta WHERE key='schema_version'))",
      {createdUTC, label, intentJSON});
  return db.LastInsertRowID();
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
