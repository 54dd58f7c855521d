#include "store/audit.h"

#include <mutex>

namespace brx::store {

int64_t AppendAudit(SqlRunner& db, const AuditEntry& e) {
  db.Exec("INSERT INTO audit_log (ts_utc,username,action,detail,src_ip) VALUES (?,?,?,?,?)",
          {e.TsUTC, e.Username, e.Action, e.Detail, e.SrcIP});
  return db.LastInsertRowID();
}

void Store::HoldAuditRow(int64_t id) {
  std::lock_guard lk(held_mu_);
  held_audit_.insert(id);
}

void Store::ReleaseAuditRow(int64_t id) {
  std::lock_guard lk(held_mu_);
  if (auto it = held_audit_.find(id); it != held_audit_.end()) held_audit_.erase(it);
}

int64_t Store::FirstHeldAuditRow() {
  std::lock_guard lk(held_mu_);
  return held_audit_.empty() ? 0 : *held_audit_.begin();
}

AuditHold::AuditHold(Store& st, int64_t id) : st_(st), id_(id) { st_.HoldAuditRow(id_); }
AuditHold::~AuditHold() { st_.ReleaseAuditRow(id_); }

void RecordAudit(const Ctx& ctx, Store& st, const AuditEntry& e) {
  st.WithTx(ctx, [&](Tx& tx) { AppendAudit(tx, e); });
}

std::vector<AuditEntry> NewestAuditEntries(Store& st, int64_t limit) {
  std::vector<AuditEntry> out;
  auto db = st.DB();
  for (const auto& r :
       db.Query("SELECT id,ts_utc,username,action,COALESCE(detail,'') AS detail,COALESCE(src_ip,'') AS src_ip "
                "FROM audit_log ORDER BY id DESC LIMIT ?",
                {limit}))
    out.push_back({.ID = AsInt(r[0]),
                   .Username = AsText(r[2]),
                   .Action = AsText(r[3]),
                   .SrcIP = AsText(r[5]),
                   .TsUTC = AsText(r[1]),
                   .Detail = AsText(r[4])});
  return out;
}

int64_t LastAuditID(Store& st) {
  auto db = st.DB();
  const auto r = db.QueryRow("SELECT COALESCE(MAX(id),0) FROM audit_log");
  return r ? AsInt((*r)[0]) : 0;
}

std::vector<AuditEntry> AuditEntriesAfter(Store& st, int64_t afterID, int64_t limit) {
  std::vector<AuditEntry> out;
  auto db = st.DB();
  // Read under the connection, so a hold taken inside a transaction is always seen.
  const int64_t held = st.FirstHeldAuditRow();
  for (const auto& r : db.Query(
           "SELECT id,username,action,src_ip FROM audit_log WHERE id > ? AND (? = 0 OR id < ?) ORDER BY id LIMIT ?",
           {afterID, held, held, limit}))
    out.push_back({.ID = AsInt(r[0]), .Username = AsText(r[1]), .Action = AsText(r[2]), .SrcIP = AsText(r[3])});
  return out;
}

int64_t CountFailedLoginsSince(Store& st, const std::string& since) {
  auto db = st.DB();
  const auto r = db.QueryRow("SELECT COUNT(*) FROM audit_log WHERE action='auth.login_failed' AND ts_utc > ?", {since});
  return r ? AsInt((*r)[0]) : 0;
}

int TrimAuditBefore(Store& st, const std::string& cutoff) {
  return st.DB().Exec("DELETE FROM audit_log WHERE ts_utc < ?", {cutoff});
}

}  // namespace brx::store
