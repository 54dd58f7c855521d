/*
 * Runs the reads behind the table engine's row refusals on the caller's runner, so each one sees
 * the caller's open transaction. The last-row guards read the target row and a count of the other
 * matching rows as two queries and combine them; a missing target row makes them false.
 */
#include "store/table_guards.h"

namespace brx::store {

bool IsLastAdmin(SqlRunner& db, const SqlValue& id) {
  auto target = db.QueryRow("SELECT role FROM admin_user WHERE id=?", {id});
  auto others = db.QueryRow("SELECT COUNT(*) FROM admin_user WHERE role='admin' AND id<>?", {id});
  // A missing user, a role other than admin, or any other admin gives false; admin id 3 with an
  // others count of 0 gives true.
  return target && AsText((*target)[0]) == "admin" && others && AsInt((*others)[0]) == 0;
}

bool NoOtherAdmin(SqlRunner& db, const SqlValue& id) {
  auto others = db.QueryRow("SELECT COUNT(*) FROM admin_user WHERE role='admin' AND id<>?", {id});
  // The target's own role is not read, so a non-admin id also gives true when no admin exists
  // elsewhere; an absent count row counts as none.
  return !others || AsInt((*others)[0]) == 0;
}

std::optional<SqlRow> AccountIdentity(SqlRunner& db, const SqlValue& id) {
  return db.QueryRow("SELECT username,pw_hash FROM admin_user WHERE id=?", {id});
}

bool IsLastEnabledListener(SqlRunner& db, const SqlValue& iface) {
  auto target = db.QueryRow("SELECT enabled FROM mgmt_listener WHERE iface=?", {iface});
  auto others = db.QueryRow("SELECT COUNT(*) FROM mgmt_listener WHERE enabled=1 AND iface<>?", {iface});
  // Enabled is read as the integer 1, so any other stored value counts as disabled.
  return target && AsInt((*target)[0]) == 1 && others && AsInt((*others)[0]) == 0;
}

std::optional<SqlRow> StoredForward(SqlRunner& db, int64_t id) {
  return db.QueryRow("SELECT wan_ip_id,proto,wan_port,lan_host,lan_port,enabled FROM port_forward WHERE id=?", {id});
}

std::vector<std::string> BoxAddresses(SqlRunner& db) {
  std::vector<std::string> out;
  // Addresses come in the order LAN interface, LAN subnets, WAN, with no de-duplication and NULL
  // read as empty text.
  for (const char* sql : {"SELECT address FROM lan_iface", "SELECT address FROM lan_subnet", "SELECT address FROM wan_ip"})
    for (const auto& r : db.Query(sql)) out.push_back(AsText(r[0]));
  return out;
}

std::vector<std::pair<int64_t, std::string>> EnabledForwardsOn(SqlRunner& db, const std::string& wanIPID,
                                                               const std::string& proto, int64_t selfID) {
  std::vector<std::pair<int64_t, std::string>> out;
  // Leaving out selfID keeps an edited forward from being checked against its own stored row.
  for (const auto& r : db.Query("SELECT id,wan_port FROM port_forward WHERE wan_ip_id=? AND proto=? AND enabled=1 AND id<>?",
                                {wanIPID, proto, selfID}))
    out.emplace_back(AsInt(r[0]), AsText(r[1]));
  return out;
}

void MarkThreatFeedsDue(SqlRunner& db) { db.Exec("UPDATE threat_ip_feed SET next_sync=NULL WHERE enabled=1"); }

}  // namespace brx::store
