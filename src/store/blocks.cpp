/*
 * Keeps the blocked_ip table: automatic blocks that are added, raised and removed, manual blocks,
 * counts, and a per-country tally of recent blocks. Every auto function here filters on or writes
 * source='auto', so none of them touches a manual row of the same address. PromoteBlockToManual
 * moves a row to the manual set and clears its expiry. The counters share Count, which opens the
 * store's connection for one query and reads 0 when no row comes back.
 */
#include "store/blocks.h"

#include <algorithm>
#include <map>
#include <optional>

#include "common/netaddr.h"

#include "store/tables.h"

namespace brx::store {

namespace {

// The first column of the first row; no row reads as 0, which for AutoBlockMinutes means there is
// no attack_protection row with id 1.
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
    // OR IGNORE drops a row that would break a uniqueness constraint and reports 0 rows, so the
    // return value tells a new block from an existing one.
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
  // The ?>hits condition only ever raises the count. With 5 stored, offering 3 changes nothing and
  // offering 8 stores 8. An address with no auto row is left alone.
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
  // These are the 20 newest rows of both sources, ordered by the created_utc text.
  return SelectRecords<BlockedIP>(db, "blocked_ip",
                                  {"address", "source", "reason", "hits", "created_utc", "expires_utc"},
                                  "ORDER BY created_utc DESC LIMIT 20");
}

std::vector<CountryCount> BlockedSourceCountries(Store& st, const std::string& since, size_t limit) {
  auto db = st.DB();
  std::vector<net::IPv4> sources;
  // Only IPv4 entries count; a text that does not parse, such as an IPv6 address, is skipped, and
  // a prefix counts by its address part.
  for (const auto& row : db.Query("SELECT address FROM blocked_ip WHERE created_utc >= ?", {since}))
    if (auto p = net::ParseAddrOrPrefix4(AsText(row[0]))) sources.push_back(p->addr);
  // Nothing blocked lately: the CIDR cache, which may be large, is not read at all.
  if (sources.empty()) return {};
  std::vector<std::pair<std::string, net::Prefix4>> cidrs;
  // Rows are ordered by cc and then cidr, so when cached prefixes overlap, an address goes to the
  // first country in that order.
  for (const auto& row : db.Query("SELECT cc,cidr FROM geoip_cidr ORDER BY cc,cidr"))
    if (auto p = net::ParsePrefix4(AsText(row[1]))) cidrs.emplace_back(AsText(row[0]), *p);
  std::map<std::string, int64_t> by;
  for (const auto& a : sources) {
    // This is a linear scan per source, so the cost grows with sources times cached prefixes.
    auto in = std::find_if(cidrs.begin(), cidrs.end(), [&](const auto& c) { return c.second.Contains(a); });
    // An address in no cached prefix is counted for no country.
    if (in != cidrs.end()) ++by[in->first];
  }
  std::vector<CountryCount> out;
  for (const auto& [cc, n] : by) out.push_back({cc, n});
  // The map yields countries in name order, and the stable sort keeps that order among ties: DE 3,
  // FR 3, US 5 become US, DE, FR.
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.count > y.count; });
  // A limit of 0 empties the list.
  if (out.size() > limit) out.resize(limit);
  return out;
}

int PromoteBlockToManual(SqlRunner& db, int64_t id) {
  // This clears the expiry and appends " [promoted]" to the reason; a NULL reason becomes "
  // [promoted]" with its leading space. The result is the rows changed, which is 0 for an unknown
  // id.
  return db.Exec(
      "UPDATE blocked_ip SET source='manual', expires_utc=NULL, reason=COALESCE(reason,'')||' [promoted]' WHERE id=?",
      {id});
}

}  // namespace brx::store
