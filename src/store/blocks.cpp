#include "store/blocks.h"

#include "store/tables.h"

namespace brx::store {

namespace {

int64_t Count(Store& st, std::string_view sql, const SqlArgs& args = {}) {
  auto db = st.DB();
  auto row = db.QueryRow(sql, args);
  return row ? AsInt((*row)[0]) : 0;
}

}  // namespace

int64_t AutoBlockMinutes(Store& st) { return Count(st, "SELECT auto_block_minutes FROM attack_protection WHERE id=1"); }

int64_t CountBlocksOf(Store& st, const std::string& address) {
  return Count(st, "SELECT COUNT(*) FROM blocked_ip WHERE address=?", {address});
}

int64_t CountBlocks(Store& st) { return Count(st, "SELECT count(*) FROM blocked_ip"); }
int64_t CountAutoBlocks(Store& st) { return Count(st, "SELECT count(*) FROM blocked_ip WHERE source='auto'"); }
int64_t CountManualBlocks(Store& st) { return Count(st, "SELECT count(*) FROM blocked_ip WHERE source='manual'"); }

int64_t CountAutoBlocksSince(Store& st, const std::string& since) {
  return Count(st, "SELECT COUNT(*) FROM blocked_ip WHERE source='auto' AND created_utc > ?", {since});
}

int AddAutoBlock(const Ctx& ctx, Store& st, const BlockedIP& b) {
  int inserted = 0;
  st.WithTx(ctx, [&](Tx& tx) {
    inserted = tx.Exec(
        "INSERT OR IGNORE INTO blocked_ip(address,source,reason,hits,created_utc,expires_utc) VALUES(?,?,?,?,?,?)",
        {b.Address, std::string("auto"), b.Reason, b.Hits, b.CreatedUTC, nullIf(b.ExpiresUTC)});
  });
  return inserted;
}

int RemoveAutoBlock(const Ctx& ctx, Store& st, const std::string& address) {
  int removed = 0;
  st.WithTx(ctx,
            [&](Tx& tx) { removed = tx.Exec("DELETE FROM blocked_ip WHERE address=? AND source='auto'", {address}); });
  return removed;
}

void RaiseAutoBlockHits(Store& st, const std::string& address, int64_t hits) {
  st.DB().Exec("UPDATE blocked_ip SET hits=? WHERE address=? AND source='auto' AND ?>hits", {hits, address, hits});
}

std::vector<std::string> AutoBlockAddresses(Store& st) {
  std::vector<std::string> out;
  auto db = st.DB();
  for (const auto& r : db.Query("SELECT address FROM blocked_ip WHERE source='auto'")) out.push_back(AsText(r[0]));
  return out;
}

std::vector<BlockedIP> AutoBlocks(Store& st) {
  auto db = st.DB();
  return SelectRecords<BlockedIP>(db, "blocked_ip", {"address", "source", "reason", "expires_utc", "hits"},
                                  "WHERE source='auto' ORDER BY id");
}

std::vector<BlockedIP> NewestBlocks(Store& st) {
  auto db = st.DB();
  return SelectRecords<BlockedIP>(db, "blocked_ip",
                                  {"address", "source", "reason", "hits", "created_utc", "expires_utc"},
                                  "ORDER BY created_utc DESC LIMIT 20");
}

int PromoteBlockToManual(SqlRunner& db, int64_t id) {
  return db.Exec(
      "UPDATE blocked_ip SET source='manual', expires_utc=NULL, reason=COALESCE(reason,'')||' [promoted]' WHERE id=?",
      {id});
}

}  // namespace brx::store
