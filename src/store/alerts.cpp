/*
 * Keeps the alert configuration and its history: rules keyed by event, targets keyed by id, and
 * the alert_event log. The setters and AddAlertTarget take a SqlRunner so the console can group
 * them in one transaction. The readers open the store's connection for each call and build each
 * struct from the selected columns in order. RecordAlertEvent appends to alert_event, which
 * LastFiredByEvent and AlertHistory read back.
 */
#include "store/alerts.h"

namespace brx::store {

void SetAlertRuleEnabled(SqlRunner& db, const std::string& event, int64_t enabled) {
  // An event with no rule row matches nothing and no row is created; the same holds for an unknown
  // target id below.
  db.Exec("UPDATE alert_rule SET enabled=? WHERE event=?", {enabled, event});
}

void SetAlertTargetEnabled(SqlRunner& db, int64_t id, int64_t enabled) {
  db.Exec("UPDATE alert_target SET enabled=? WHERE id=?", {enabled, id});
}

int64_t AddAlertTarget(SqlRunner& db, const std::string& kind, const std::string& address, int64_t enabled) {
  db.Exec("INSERT INTO alert_target (kind,address,enabled) VALUES (?,?,?)", {kind, address, enabled});
  // This must run on the same runner right after the insert, with nothing inserted in between,
  // because it reports that runner's last inserted row.
  return db.LastInsertRowID();
}

// The text is compared with the id column; a text that is not a number matches no row, so nothing
// is deleted.
void DeleteAlertTarget(SqlRunner& db, const std::string& id) { db.Exec("DELETE FROM alert_target WHERE id=?", {id}); }

std::vector<AlertRule> AlertRules(Store& st) {
  std::vector<AlertRule> out;
  auto db = st.DB();
  for (const auto& r : db.Query("SELECT event,enabled FROM alert_rule ORDER BY event"))
    out.push_back({AsText(r[0]), AsInt(r[1])});
  return out;
}

std::vector<std::string> EnabledAlertEvents(Store& st) {
  std::vector<std::string> out;
  auto db = st.DB();
  // There is no ORDER BY, so the order of the events is not fixed.
  for (const auto& r : db.Query("SELECT event FROM alert_rule WHERE enabled=1")) out.push_back(AsText(r[0]));
  return out;
}

std::vector<AlertTarget> AlertTargets(Store& st) {
  std::vector<AlertTarget> out;
  auto db = st.DB();
  for (const auto& r : db.Query("SELECT id,kind,address,enabled FROM alert_target ORDER BY id"))
    out.push_back({AsInt(r[0]), AsText(r[1]), AsText(r[2]), AsInt(r[3])});
  return out;
}

std::vector<AlertTarget> EnabledAlertTargets(Store& st) {
  std::vector<AlertTarget> out;
  auto db = st.DB();
  // Only kind and address are read; ID and Enabled keep their defaults.
  for (const auto& r : db.Query("SELECT kind,address FROM alert_target WHERE enabled=1 ORDER BY id")) {
    AlertTarget t;
    t.Kind = AsText(r[0]);
    t.Address = AsText(r[1]);
    out.push_back(std::move(t));
  }
  return out;
}

std::map<std::string, std::string> LastFiredByEvent(Store& st) {
  std::map<std::string, std::string> out;
  auto db = st.DB();
  // MAX compares the stored text, so the latest fire time is picked only when all timestamps share
  // one sortable format; an event that never fired has no key.
  for (const auto& r : db.Query("SELECT event,MAX(ts_utc) FROM alert_event GROUP BY event"))
    out[AsText(r[0])] = AsText(r[1]);
  return out;
}

std::vector<AlertEvent> AlertHistory(Store& st, int64_t limit) {
  std::vector<AlertEvent> out;
  auto db = st.DB();
  for (const auto& r :
       db.Query("SELECT id,ts_utc,event,detail,target,status FROM alert_event ORDER BY id DESC LIMIT ?", {limit}))
    out.push_back({AsInt(r[0]), AsText(r[1]), AsText(r[2]), AsText(r[3]), AsText(r[4]), AsText(r[5])});
  return out;
}

void RecordAlertEvent(Store& st, const AlertEvent& e) {
  // id is left out so SQLite assigns it, which is why e.ID is ignored.
  st.DB().Exec("INSERT INTO alert_event (ts_utc,event,detail,target,status) VALUES (?,?,?,?,?)",
               {e.TsUTC, e.Event, e.Detail, e.Target, e.Status});
}

}  // namespace brx::store
