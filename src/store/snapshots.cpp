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
