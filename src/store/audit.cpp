#include "store/audit.h"

#include <algorithm>
#include <mutex>

#include "store/meta.h"

namespace brx::store {

namespace {
// The highest id the trail ever gave out, so that a row taken back with its change, or the
// newest rows trimmed, never lend their id to a later row: a reader (a syslog collector, an
// operator comparing exports) may already know it.
constexpr std::string_view kLastAuditIDKey = "audit_last_id";
}  // namespace

int64_t AppendAudit(SqlRunner& db, const AuditEntry& e) {
  db.Exec("INSERT INTO audit_log (id,ts_utc,username,action,detail,src_ip) VALUES ("
          "MAX(COALESCE((SELECT MAX(id) FROM audit_log),0),"
          "COALESCE((SELECT CAST(value AS INTEGER) FROM schema_meta WHERE key=?),0))+1,?,?,?,?,?)",
          {std::string(kLastAuditIDKey), e.TsUTC, e.Username, e.Action, e.Detail, e.SrcIP});
  const int64_t id = db.LastInsertRowID();
  WriteMeta(db, kLastAuditIDKey, std::to_string(id));
  return id;
}

void Store::HoldAuditRow(int64_t id) {
  std::lock_guard lk(held_mu_);
  held_audit_.insert(id);
}

void Store::ReleaseAuditRow(int64_t id) {
  std::lock_guard lk(held_mu_);
  if (auto it = held_audit_.find(id); it != held_audit_.end()) held_audit_.erase(it);
}

std::vector<int64_t> Store::HeldAuditRows() {
  std::lock_guard lk(held_mu_);
  return {held_audit_.begin(), held_audit_.end()};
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
  // A held row records a change not in force yet (it may still be taken back): a reader
  // sees only what is. Read under the connection, as AuditEntriesAfter reads the holds.
  const auto held = st.HeldAuditRows();
  for (const auto& r :
       db.Query("SELECT id,ts_utc,username,action,COALESCE(detail,'') AS detail,COALESCE(src_ip,'') AS src_ip "
                "FROM audit_log ORDER BY id DESC LIMIT ?",
                {limit + static_cast<int64_t>(held.size())})) {
    if (std::binary_search(held.begin(), held.end(), AsInt(r[0]))) continue;
    if (static_cast<int64_t>(out.size()) == limit) break;
    out.push_back({.ID = AsInt(r[0]),
                   .Username = AsText(r[2]),
                   .Action = AsText(r[3]),
                   .SrcIP = AsText(r[5]),
                   .TsUTC = AsText(r[1]),
                   .Detail = AsText(r[4])});
  }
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
