// Per-device DNS settings: the client profiles, the services blocked globally or per client,
// and the categories a client switches on or off.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace brx::store {

// ---- clients (dns_client) ----

// The client of identifier as a profile sets it (own settings, enabled, with those
// switches; a new one with idType), and its id (0 when it cannot be read back).
int64_t UpsertProfileClient(SqlRunner& db, const std::string& name, const std::string& identifier,
                            const std::string& idType, int64_t safeSearch, int64_t parental);

// ---- blocked services (dns_blocked_service); client 0 is the global list ----

// The services of one client in service order (Service and Enabled).
std::vector<DNSBlockedService> BlockedServicesOf(Store& st, int64_t clientID);
// A profile's services: the client's rows become the services, each enabled; a step of
// the caller's transaction.
void ReplaceProfileServices(SqlRunner& db, int64_t clientID, const std::vector<std::string>& services);
// One service's switch for one client (0: global), replacing the row it had.
void SetServiceSwitch(SqlRunner& db, const std::string& service, int64_t clientID, int64_t enabled);

// ---- per-client categories (dns_client_category) ----

// Sets a category's switch for a client, adding the row when it has none.
void SetClientCategory(SqlRunner& db, int64_t clientID, const std::string& category, int64_t enabled);

}  // namespace brx::store
