// The feeds the workers keep: block-list feed status and switching, the allow rules a
// compiled block list leaves out, the threat-IP feeds with their cached entries, and the
// GeoIP countries with their cached prefixes (written through Store::SaveGeoipCIDRCache).
#pragma once

#include <cstdint>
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
