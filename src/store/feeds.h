// The feeds the workers keep and the API switches: block-list feed status and switching, the
// allow rules a compiled block list leaves out, the threat-IP feeds with their cached
// entries, and the GeoIP countries with their cached prefixes (written through
// Store::SaveGeoipCIDRCache).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// ---- block-list feeds (dns_feed) ----

// A feed's outcome as the feed worker records it; empty texts are stored as NULL.
struct FeedStatus {
  std::string SyncStatus;
  std::string LastSync;
  std::string NextSync;
  std::string LastError;
  std::optional<int64_t> RuleCount;  // unset: the stored count stays
};
// In one transaction.
void WriteFeedStatus(const Ctx& ctx, Store& st, int64_t id, const FeedStatus& s);
// In one transaction, every feed still "fetching" becomes "error" with that error and no
// retry time: a download a stop cut off.
void MarkInterruptedFetches(const Ctx& ctx, Store& st, const std::string& error);
// A feed's category ("" for none); nullopt when there is no such feed.
std::optional<std::string> FeedCategory(Store& st, int64_t id);
// Sets enabled of one feed / of every feed of a category; true when a row changed.
bool SwitchFeed(Store& st, int64_t id, int64_t enabled);
bool SwitchFeedCategory(Store& st, const std::string& category, int64_t enabled);

// The block-list feeds as the API shows and switches them.

// Enabled and RuleCount of one feed (NULL reads 0); nullopt when there is no such feed.
std::optional<DNSFeed> FeedEnabledAndRules(Store& st, int64_t id);
// The ids of the catalog feeds of those categories that are off; none for no categories.
// A row whose id does not read as a number is left out.
std::vector<int64_t> OffCatalogFeedsIn(Store& st, const std::vector<std::string>& categories);
// RuleCount of every catalog feed (NULL reads 0).
std::vector<int64_t> CatalogRuleCounts(Store& st);
// Every feed in id order with ID, Name, Category, Enabled, SyncStatus, LastSync, NextSync,
// LastError (NULL reads "") and RuleCount: the refresh's reply.
std::vector<DNSFeed> FeedSyncStates(Store& st);
// id -> the feed with Name and Category; a row that does not read is left out.
std::map<int64_t, DNSFeed> FeedNamesAndCategories(Store& st);
// The catalog feeds in id order with ID, Name, Description, Category, Enabled, RuleCount,
// SyncStatus and LastSync (NULL reads "" or 0); a row that does not read is left out.
std::vector<DNSFeed> CatalogFeeds(Store& st);
// Sets enabled of every catalog feed of a category.
void SetCatalogCategoryEnabled(SqlRunner& db, const std::string& category, int64_t enabled);
// Switches on every catalog feed of a category; the rows changed.
int EnableCatalogCategory(SqlRunner& db, const std::string& category);
// Sets enabled of one feed.
void SetFeedEnabled(SqlRunner& db, int64_t id, int64_t enabled);
// An operator's own feed of domains, switched on, in category "custom"; its row id.
int64_t AddCustomFeed(SqlRunner& db, const std::string& name, const std::string& url);

// (match_type, pattern) of every enabled allow rule, global and per client.
std::vector<std::pair<std::string, std::string>> EnabledAllowRules(Store& st);

// ---- threat-IP feeds (threat_ip_feed, threat_ip_cidr) ----

// The fetchers' refresh interval in hours (system_settings.dns_refresh_hours, 24 when NULL);
// nullopt when the row is missing.
std::optional<int64_t> IPFeedRefreshHours(Store& st);
// The enabled feeds with ID, URL, RefreshHours, NextSync and SyncStatus.
std::vector<ThreatIPFeed> EnabledThreatFeeds(Store& st);
// Every feed in id order with what its status shows (no URL or description).
std::vector<ThreatIPFeed> ThreatFeedStatuses(Store& st);
// The cached entries of a feed.
int64_t CountThreatCIDRs(Store& st, int64_t feedID);
// In one transaction, the feed's cached entries become entries.
void ReplaceThreatCIDRs(const Ctx& ctx, Store& st, int64_t feedID, const std::vector<std::string>& entries);
// The status writes of one fetch: a failed download, a list with no usable entry, entries
// that could not be stored, and a stored list of count entries at syncedAt.
void MarkThreatFetchFailed(Store& st, int64_t feedID, const std::string& error, const std::string& nextSync);
void MarkThreatListEmpty(Store& st, int64_t feedID, const std::string& nextSync);
void MarkThreatStoreFailed(Store& st, int64_t feedID, const std::string& error);
void MarkThreatSynced(Store& st, int64_t feedID, const std::string& syncedAt, const std::string& nextSync,
                      int64_t count);

// ---- GeoIP ----

struct GeoipCountryCount {
  std::string CC;
  int64_t Enabled = 0;
  int64_t CIDRs = 0;  // cached prefixes
};
// Every listed country in code order.
std::vector<GeoipCountryCount> GeoipCountryCounts(Store& st);

}  // namespace brx::store
