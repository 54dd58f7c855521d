#include "store/audit.h"

namespace brx::store {

void AppendAudit(SqlRunner& db, const AuditEntry& e) {
  db.Exec("INSERT INTO audit_log (ts_utc,username,action,detail,src_ip) VALUES (?,?,?,?,?)",
          {e.TsUTC, e.Username, e.Action, e.Detail, e.SrcIP});
}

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
  for (const auto& r :
       db.Query("SELECT id,username,action,src_ip FROM audit_log WHERE id > ? ORDER BY id LIMIT ?", {afterID, limit}))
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
