// The reads behind the table engine's refusals of particular rows: the last administrator,
// the last enabled management listener, an account's identity (its sessions end when it
// changes), and the rows a port forward is checked against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace brx::store {

// True when the user keyed by id is an admin and no other admin exists.
bool IsLastAdmin(SqlRunner& db, const SqlValue& id);
// True when no admin other than the user keyed by id exists.
bool NoOtherAdmin(SqlRunner& db, const SqlValue& id);
// (username, pw_hash) of the user keyed by id.
std::optional<SqlRow> AccountIdentity(SqlRunner& db, const SqlValue& id);

// True when the listener keyed by iface is enabled and no other listener is.
bool IsLastEnabledListener(SqlRunner& db, const SqlValue& iface);

// (wan_ip_id, proto, wan_port, lan_host, lan_port, enabled) of the forward keyed by id.
std::optional<SqlRow> StoredForward(SqlRunner& db, int64_t id);
// The box's own addresses as stored: the LAN interface's, the LAN subnets', the WAN's.
std::vector<std::string> BoxAddresses(SqlRunner& db);
// (id, wan_port) of the enabled forwards of that WAN address and protocol, but selfID.
std::vector<std::pair<int64_t, std::string>> EnabledForwardsOn(SqlRunner& db, const std::string& wanIPID,
                                                               const std::string& proto, int64_t selfID);

// Every enabled threat-IP feed becomes due for its next fetch.
void MarkThreatFeedsDue(SqlRunner& db);

}  // namespace brx::store
