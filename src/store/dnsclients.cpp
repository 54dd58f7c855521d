/*
 * Writes and reads the DNS client profiles, their blocked services and their category switches,
 * each as plain statements on the caller's runner or store. A client id of 0 stands for the global
 * list, which is stored as a NULL client_id.
 */
#include "store/dnsclients.h"

namespace brx::store {

int64_t UpsertProfileClient(SqlRunner& db, const std::string& name, const std::string& identifier,
                            const std::string& idType, int64_t safeSearch, int64_t parental) {
  db.Exec(
      "INSERT INTO dns_client (name,identifier,identifier_type,use_global,safe_search,parental,enabled) "
      "VALUES (?,?,?,0,?,?,1) ON CONFLICT(identifier) DO UPDATE SET name=excluded.name,use_global=0,"
      "safe_search=excluded.safe_search,parental=excluded.parental,enabled=1",
      {name, identifier, idType, safeSearch, parental});
  // The id is read back by identifier because an upsert that updated an existing row sets no new
  // insert rowid.
  if (auto row = db.QueryRow("SELECT id FROM dns_client WHERE identifier=?", {identifier}))
    return AsInt((*row)[0]);
  return 0;
}

std::vector<DNSBlockedService> BlockedServicesOf(Store& st, int64_t clientID) {
  std::vector<DNSBlockedService> out;
  for (const auto& r :
       st.DB().Query("SELECT service,enabled FROM dns_blocked_service WHERE COALESCE(client_id,0)=? ORDER BY service",
                     {clientID})) {
    DNSBlockedService s;
    s.Service = AsText(r.at(0));
    s.ClientID = clientID;
    s.Enabled = AsInt(r.at(1));
    out.push_back(std::move(s));
  }
  return out;
}

void ReplaceProfileServices(SqlRunner& db, int64_t clientID, const std::vector<std::string>& services) {
  // Every row of the client is deleted first, so a service left out of the list stops being
  // blocked.
  db.Exec("DELETE FROM dns_blocked_service WHERE client_id=?", {clientID});
  for (const auto& svc : services)
    db.Exec("INSERT INTO dns_blocked_service (service,client_id,enabled) VALUES (?,?,1)", {svc, clientID});
}

void SetServiceSwitch(SqlRunner& db, const std::string& service, int64_t clientID, int64_t enabled) {
  db.Exec("DELETE FROM dns_blocked_service WHERE service=? AND COALESCE(client_id,0)=?", {service, clientID});
  db.Exec("INSERT INTO dns_blocked_service(service,client_id,enabled) VALUES(?,?,?)",
          {service, clientID > 0 ? SqlValue(clientID) : SqlValue(nullptr), enabled});
}

void SetClientCategory(SqlRunner& db, int64_t clientID, const std::string& category, int64_t enabled) {
  db.Exec(
      "INSERT INTO dns_client_category(client_id,category,enabled) VALUES(?,?,?) "
      "ON CONFLICT(client_id,category) DO UPDATE SET enabled=excluded.enabled",
      {clientID, category, enabled});
}

}  // namespace brx::store
