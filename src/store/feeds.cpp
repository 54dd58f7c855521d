/*
 * Reads and writes the feed tables for the feed workers and the API: dns_feed status and switches,
 * the enabled allow patterns of dns_rule, threat_ip_feed with its cached threat_ip_cidr entries,
 * and geoip_country with a per-country count from geoip_cidr. Each function is one or a few SQL
 * statements and keeps no state. Those given a Ctx group their writes in one Store::WithTx call,
 * those given a SqlRunner run on whatever runner the caller passes, and the rest run a single
 * statement on st.DB(). Readers turn NULL into "" or 0 with COALESCE, and several drop a row that
 * fails to read.
 */
#include "store/feeds.h"

#include "store/tables.h"

namespace brx::store {

void WriteFeedStatus(const Ctx& ctx, Store& st, int64_t id, const FeedStatus& s) {
  st.WithTx(ctx, [&](Tx& tx) {
    // Two statements so that an unset RuleCount leaves rule_count out of the SET list and the
    // stored count stays as it was.
    if (s.RuleCount) {
      tx.Exec("UPDATE dns_feed SET sync_status=?, last_sync=?, next_sync=?, last_error=?, rule_count=? WHERE id=?",
              {s.SyncStatus, nullIf(s.LastSync), nullIf(s.NextSync), nullIf(s.LastError), *s.RuleCount, id});
    } else {
      tx.Exec("UPDATE dns_feed SET sync_status=?, last_sync=?, next_sync=?, last_error=? WHERE id=?",
              {s.SyncStatus, nullIf(s.LastSync), nullIf(s.NextSync), nullIf(s.LastError), id});
    }
  });
}

void MarkInterruptedFetches(const Ctx& ctx, Store& st, const std::string& error) {
  st.WithTx(ctx, [&](Tx& tx) {
    // Only rows still in 'fetching' match, so a feed that finished or failed keeps its status;
    // next_sync becomes NULL, so no retry time is left.
    tx.Exec("UPDATE dns_feed SET sync_status='error', next_sync=NULL, last_error=? WHERE sync_status='fetching'",
            {error});
  });
}

std::optional<std::string> FeedCategory(Store& st, int64_t id) {
  auto db = st.DB();
  // COALESCE makes a NULL category read "", so the caller can tell a feed with no category ("")
  // from a missing feed (nullopt).
  auto row = db.QueryRow("SELECT COALESCE(category,'') FROM dns_feed WHERE id=?", {id});
  if (!row) return std::nullopt;
  return AsText((*row)[0]);
}

bool SwitchFeed(Store& st, int64_t id, int64_t enabled) {
  // The enabled<>? filter keeps rows already in that state out of the count, so the result is true
  // only on a real change: SwitchFeed(5, 1) on a feed 5 already enabled returns false, as does an
  // unknown id.
  return st.DB().Exec("UPDATE dns_feed SET enabled=? WHERE id=? AND enabled<>?", {enabled, id, enabled}) > 0;
}

bool SwitchFeedCategory(Store& st, const std::string& category, int64_t enabled) {
  return st.DB().Exec("UPDATE dns_feed SET enabled=? WHERE category=? AND enabled<>?", {enabled, category, enabled}) >
         0;
}

std::vector<std::pair<std::string, std::string>> EnabledAllowRules(Store& st) {
  std::vector<std::pair<std::string, std::string>> out;
  auto db = st.DB();
  // No client_id filter, so global and per-client allow rules come back together; the whole list
  // is held in memory.
  for (const auto& r : db.Query("SELECT match_type, pattern FROM dns_rule WHERE kind='allow' AND enabled=1"))
    out.emplace_back(AsText(r[0]), AsText(r[1]));
  return out;
}

std::optional<int64_t> IPFeedRefreshHours(Store& st) {
  auto db = st.DB();
  // A row with a NULL column reads 24; only a missing row id 1 gives nullopt.
  auto row = db.QueryRow("SELECT COALESCE(dns_refresh_hours,24) FROM system_settings WHERE id=1");
  if (!row) return std::nullopt;
  return AsInt((*row)[0]);
}

std::vector<ThreatIPFeed> EnabledThreatFeeds(Store& st) {
  std::vector<ThreatIPFeed> out;
  auto db = st.DB();
  for (const auto& r :
       db.Query("SELECT id,url,refresh_hours,COALESCE(next_sync,''),sync_status FROM threat_ip_feed WHERE enabled=1")) {
    ThreatIPFeed f;
    f.ID = AsInt(r[0]);
    f.URL = AsText(r[1]);
    f.RefreshHours = AsInt(r[2]);
    f.NextSync = AsText(r[3]);
    f.SyncStatus = AsText(r[4]);
    // Set to 1 without reading the column, since the WHERE clause only lets enabled rows through;
    // a NULL next_sync reads "".
    f.Enabled = 1;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<ThreatIPFeed> ThreatFeedStatuses(Store& st) {
  auto db = st.DB();
  // Only these columns are named, so URL, Description and the other unnamed fields are not among
  // those read.
  return SelectRecords<ThreatIPFeed>(db, "threat_ip_feed",
                                     {"id", "name", "category", "direction", "enabled", "sync_status", "last_sync",
                                      "next_sync", "last_error", "cidr_count"},
                                     "ORDER BY id");
}

int64_t CountThreatCIDRs(Store& st, int64_t feedID) {
  auto db = st.DB();
  auto row = db.QueryRow("SELECT COUNT(*) FROM threat_ip_cidr WHERE feed_id=?", {feedID});
  // COUNT(*) yields a row even for a feed with no entries, so the 0 fallback only covers a missing
  // result.
  return row ? AsInt((*row)[0]) : 0;
}

void ReplaceThreatCIDRs(const Ctx& ctx, Store& st, int64_t feedID, const std::vector<std::string>& entries) {
  st.WithTx(ctx, [&](Tx& tx) {
    // Delete and inserts share one transaction, so the cache changes as a whole; an empty entries
    // list leaves the feed with no cached entries.
    tx.Exec("DELETE FROM threat_ip_cidr WHERE feed_id=?", {feedID});
    for (const auto& e : entries)
      tx.Exec("INSERT OR IGNORE INTO threat_ip_cidr(feed_id,cidr) VALUES(?,?)", {feedID, e});
  });
}

void MarkThreatFetchFailed(Store& st, int64_t feedID, const std::string& error, const std::string& nextSync) {
  st.DB().Exec("UPDATE threat_ip_feed SET sync_status='error',last_error=?,next_sync=? WHERE id=?",
               {error, nextSync, feedID});
}

void MarkThreatListEmpty(Store& st, int64_t feedID, const std::string& nextSync) {
  st.DB().Exec("UPDATE threat_ip_feed SET sync_status='error',last_error='parsed 0 usable IPs',next_sync=? WHERE id=?",
               {nextSync, feedID});
}

void MarkThreatStoreFailed(Store& st, int64_t feedID, const std::string& error) {
  // Unlike the other failure marks, next_sync is left as it was.
  st.DB().Exec("UPDATE threat_ip_feed SET sync_status='error',last_error=? WHERE id=?", {error, feedID});
}

void MarkThreatSynced(Store& st, int64_t feedID, const std::string& syncedAt, const std::string& nextSync,
                      int64_t count) {
  // The one success mark: sync_status 'ok', last_error cleared to NULL, cidr_count set to the
  // stored count.
  st.DB().Exec(
      "UPDATE threat_ip_feed SET sync_status='ok',last_sync=?,next_sync=?,last_error=NULL,cidr_count=? "
      "WHERE id=?",
      {syncedAt, nextSync, count, feedID});
}

std::vector<GeoipCountryCount> GeoipCountryCounts(Store& st) {
  std::vector<GeoipCountryCount> out;
  auto db = st.DB();
  // The correlated subquery gives 0 for a listed country with no cached prefixes; prefixes of a
  // country absent from geoip_country are not shown.
  for (const auto& r : db.Query("SELECT g.cc, g.enabled, (SELECT COUNT(*) FROM geoip_cidr c WHERE c.cc=g.cc) "
                                "FROM geoip_country g ORDER BY g.cc"))
    out.push_back({AsText(r[0]), AsInt(r[1]), AsInt(r[2])});
  return out;
}

}  // namespace brx::store

namespace brx::store {

std::optional<DNSFeed> FeedEnabledAndRules(Store& st, int64_t id) {
  // Both columns go through COALESCE, so NULL enabled or rule_count reads 0.
  auto row = st.DB().QueryRow("SELECT COALESCE(enabled,0),COALESCE(rule_count,0) FROM dns_feed WHERE id=?", {id});
  if (!row) return std::nullopt;
  DNSFeed f;
  f.ID = id;
  f.Enabled = AsInt((*row)[0]);
  f.RuleCount = AsInt((*row)[1]);
  return f;
}

std::vector<int64_t> OffCatalogFeedsIn(Store& st, const std::vector<std::string>& categories) {
  std::vector<int64_t> out;
  // Returns before querying, as there would be no placeholder for IN.
  if (categories.empty()) return out;
  std::string sql = "SELECT id FROM dns_feed WHERE COALESCE(is_catalog,0)=1 AND enabled=0 AND category IN (";
  SqlArgs args;
  for (size_t i = 0; i < categories.size(); ++i) {
    // One placeholder per category: {"ads","malware"} builds "IN (?,?)" with two bound args.
    sql += i ? ",?" : "?";
    args.emplace_back(categories[i]);
  }
  sql += ")";
  for (const auto& row : st.DB().Query(sql, args)) {
    try {
      // A row whose id AsInt cannot read throws and is skipped by the empty catch.
      out.push_back(AsInt(row[0]));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<int64_t> CatalogRuleCounts(Store& st) {
  std::vector<int64_t> out;
  // No ORDER BY, so the counts come in no set order; an empty row counts as 0.
  for (const auto& row : st.DB().Query("SELECT COALESCE(rule_count,0) FROM dns_feed WHERE COALESCE(is_catalog,0)=1"))
    out.push_back(row.empty() ? 0 : AsInt(row[0]));
  return out;
}

std::vector<DNSFeed> FeedSyncStates(Store& st) {
  std::vector<DNSFeed> out;
  for (const auto& r : st.DB().Query(
           "SELECT id,name,category,enabled,sync_status,COALESCE(last_sync,'') last_sync,COALESCE(next_sync,'') next_sync,"
           "COALESCE(last_error,'') last_error,rule_count FROM dns_feed ORDER BY id")) {
    DNSFeed f;
    f.ID = AsInt(r[0]);
    f.Name = AsText(r[1]);
    f.Category = AsText(r[2]);
    f.Enabled = AsInt(r[3]);
    f.SyncStatus = AsText(r[4]);
    f.LastSync = AsText(r[5]);
    f.NextSync = AsText(r[6]);
    f.LastError = AsText(r[7]);
    f.RuleCount = AsInt(r[8]);
    out.push_back(std::move(f));
  }
  return out;
}

std::map<int64_t, DNSFeed> FeedNamesAndCategories(Store& st) {
  std::map<int64_t, DNSFeed> out;
  for (const auto& r : st.DB().Query("SELECT id,name,category FROM dns_feed")) {
    try {
      DNSFeed f;
      // at() throws on a short row, and the catch drops that row from the map.
      f.ID = AsInt(r.at(0));
      f.Name = AsText(r.at(1));
      f.Category = AsText(r.at(2));
      out[f.ID] = std::move(f);
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<DNSFeed> CatalogFeeds(Store& st) {
  std::vector<DNSFeed> out;
  for (const auto& r : st.DB().Query(
           "SELECT id,name,COALESCE(description,''),category,enabled,COALESCE(rule_count,0),COALESCE(sync_status,''),"
           "COALESCE(last_sync,'') FROM dns_feed WHERE COALESCE(is_catalog,0)=1 ORDER BY id")) {
    try {
      DNSFeed f;
      // at() and the catch drop a row that does not read instead of failing the list.
      f.ID = AsInt(r.at(0));
      f.Name = AsText(r.at(1));
      f.Description = AsText(r.at(2));
      f.Category = AsText(r.at(3));
      f.Enabled = AsInt(r.at(4));
      f.RuleCount = AsInt(r.at(5));
      f.SyncStatus = AsText(r.at(6));
      f.LastSync = AsText(r.at(7));
      out.push_back(std::move(f));
    } catch (const std::exception&) {
    }
  }
  return out;
}

void SetCatalogCategoryEnabled(SqlRunner& db, const std::string& category, int64_t enabled) {
  // No enabled<>? filter, so rows already in that state are updated too and nothing is returned.
  db.Exec("UPDATE dns_feed SET enabled=? WHERE category=? AND COALESCE(is_catalog,0)=1", {enabled, category});
}

int EnableCatalogCategory(SqlRunner& db, const std::string& category) {
  // Unlike SwitchFeedCategory there is no enabled<>1 filter, so catalog feeds already on are among
  // the rows the update touches.
  return db.Exec("UPDATE dns_feed SET enabled=1 WHERE category=? AND COALESCE(is_catalog,0)=1", {category});
}

void SetFeedEnabled(SqlRunner& db, int64_t id, int64_t enabled) {
  db.Exec("UPDATE dns_feed SET enabled=? WHERE id=?", {enabled, id});
}

int64_t AddCustomFeed(SqlRunner& db, const std::string& name, const std::string& url) {
  // Description and category are both "custom", kind "domains", is_catalog 0 and enabled 1; the
  // row id is read from the same runner right after the insert.
  db.Exec("INSERT INTO dns_feed(name,description,category,url,kind,is_catalog,enabled) VALUES(?,?,?,?,?,0,1)",
          {name, std::string("custom"), std::string("custom"), url, std::string("domains")});
  return db.LastInsertRowID();
}

}  // namespace brx::store
