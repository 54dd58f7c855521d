// The blocked addresses: the rows the auto-block mirror keeps in step with the ruleset's
// dynamic sets (source 'auto'), their counts for the dashboard, the time they are kept, and
// an operator's promotion of a row to a manual one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// attack_protection.auto_block_minutes; 0 when the row is missing.
int64_t AutoBlockMinutes(Store& st);

// Rows of any source for one address.
int64_t CountBlocksOf(Store& st, const std::string& address);
// Every row; the auto rows; the manual rows.
int64_t CountBlocks(Store& st);
int64_t CountAutoBlocks(Store& st);
int64_t CountManualBlocks(Store& st);
// Auto rows created after since (RFC 3339 text).
int64_t CountAutoBlocksSince(Store& st, const std::string& since);

// In one transaction, an auto row for an address that has none (expires: empty for never);
// 1 when it was added, 0 when the address already had a row.
int AddAutoBlock(const Ctx& ctx, Store& st, const BlockedIP& b);
// In one transaction, drops the auto row of an address; the rows removed.
int RemoveAutoBlock(const Ctx& ctx, Store& st, const std::string& address);
// Raises the hit count of an auto row to hits; a lower count leaves it.
void RaiseAutoBlockHits(Store& st, const std::string& address, int64_t hits);

// A row of any source becomes manual and permanent, its reason marked " [promoted]"; the
// rows changed (0: no such row).
int PromoteBlockToManual(SqlRunner& db, int64_t id);

// The addresses of the auto rows.
std::vector<std::string> AutoBlockAddresses(Store& st);
// The auto rows in id order, with address, reason, expiry and hits.
std::vector<BlockedIP> AutoBlocks(Store& st);
// The 20 newest rows of any source, newest first (no id).
std::vector<BlockedIP> NewestBlocks(Store& st);

// One country's blocked sources.
struct CountryCount {
  std::string cc;
  int64_t count = 0;
  friend bool operator==(const CountryCount&, const CountryCount&) = default;
};
// The rows of any source created at or after since (RFC 3339 text), by the country whose
// cached GeoIP CIDRs hold their address (an address in none is not counted), the most first
// and then by code, at most limit countries.
std::vector<CountryCount> BlockedSourceCountries(Store& st, const std::string& since, size_t limit);

}  // namespace brx::store
