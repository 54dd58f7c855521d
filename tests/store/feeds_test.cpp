// The feed reads and writes of the workers against a real database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixture.h"
#include "store/feeds.h"

namespace brx::store::testing {
namespace {

TEST_F(StoreTest, FeedStatusWritesStoreEmptyTextsAsNullAndKeepTheCountUnlessGiven) {
  Exec("UPDATE dns_feed SET rule_count=77 WHERE id=1");
  // The fields are sync status, last sync, next sync, last error and an optional rule count. Empty
  // texts are stored as NULL, and std::nullopt leaves rule_count (77) as it was.
  WriteFeedStatus(Ctx(), *st, 1, {"ok", "2026-01-01T00:00:00Z", "", "", std::nullopt});
  EXPECT_EQ(Text("SELECT sync_status||'|'||last_sync FROM dns_feed WHERE id=1"), "ok|2026-01-01T00:00:00Z");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE id=1 AND next_sync IS NULL AND last_error IS NULL"), 1);
  EXPECT_EQ(Int("SELECT rule_count FROM dns_feed WHERE id=1"), 77);
  // Each write replaces every text field, so last_sync becomes NULL here. An explicit 0 overwrites
  // the rule count.
  WriteFeedStatus(Ctx(), *st, 1, {"error", "", "2026-01-01T01:00:00Z", "http 404", 0});
  EXPECT_EQ(Text("SELECT last_error||'|'||next_sync||'|'||rule_count FROM dns_feed WHERE id=1"),
            "http 404|2026-01-01T01:00:00Z|0");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE id=1 AND last_sync IS NULL"), 1);
}

TEST_F(StoreTest, InterruptedFetchesBecomeErrorsWithoutARetryTime) {
  // Two feeds are put in the fetching state with a retry time set.
  Exec("UPDATE dns_feed SET sync_status='fetching', next_sync='2026-01-01T00:00:00Z' WHERE id IN (1,5)");
  // Every feed in the fetching state becomes an error with the given message, and its next_sync is
  // cleared. No feed is left fetching.
  MarkInterruptedFetches(Ctx(), *st, "download interrupted by a restart");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE sync_status='error' AND next_sync IS NULL AND "
                "last_error='download interrupted by a restart'"),
            2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE sync_status='fetching'"), 0);
}

TEST_F(StoreTest, FeedSwitchesReportOnlyARealChange) {
  // FeedCategory returns std::nullopt for an id with no feed.
  EXPECT_EQ(FeedCategory(*st, 12), "adult");
  EXPECT_EQ(FeedCategory(*st, 9999), std::nullopt);
  // SwitchFeed returns true only when the enabled value actually changes. Feed 1 starts enabled in
  // a fresh store.
  EXPECT_FALSE(SwitchFeed(*st, 1, 1)) << "already on";
  EXPECT_TRUE(SwitchFeed(*st, 1, 0));
  EXPECT_EQ(Int("SELECT enabled FROM dns_feed WHERE id=1"), 0);
  // SwitchFeedCategory sets every feed of the category, after which four feeds of that category
  // are on. Asking for the state they already have, or naming an unknown category, reports false.
  EXPECT_TRUE(SwitchFeedCategory(*st, "adult", 1));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE category='adult' AND enabled=1"), 4);
  EXPECT_FALSE(SwitchFeedCategory(*st, "adult", 1));
  EXPECT_FALSE(SwitchFeedCategory(*st, "no such category", 1));
}

TEST_F(StoreTest, EnabledAllowRulesAreGlobalAndPerClient) {
  Exec(
      "INSERT INTO dns_rule(kind,match_type,pattern,client_id,enabled,created_utc) VALUES"
      "('allow','exact','ok.example',NULL,1,'t'),('allow','wildcard','*.cdn.example',5,1,'t'),"
      "('allow','exact','off.example',NULL,0,'t'),('block','exact','bad.example',NULL,1,'t')");
  // Only enabled allow rules come back, global or per-client, as (match type, pattern) pairs.
  // Disabled allow rules and block rules are left out. The result is sorted because its order is
  // not part of the contract checked here.
  auto rules = EnabledAllowRules(*st);
  std::sort(rules.begin(), rules.end());
  EXPECT_EQ(rules,
            (std::vector<std::pair<std::string, std::string>>{{"exact", "ok.example"}, {"wildcard", "*.cdn.example"}}));
}

TEST_F(StoreTest, ThreatFeedsReadTheirDueFieldsAndStoreTheirLists) {
  // Reads dns_refresh_hours from system_settings.
  EXPECT_EQ(IPFeedRefreshHours(*st), 24) << "NULL reads as a day";
  Exec("UPDATE system_settings SET dns_refresh_hours=6 WHERE id=1");
  EXPECT_EQ(IPFeedRefreshHours(*st), 6);

  EXPECT_TRUE(EnabledThreatFeeds(*st).empty()) << "the catalog feeds are off";
  // Feed 2 is switched on with a retry time. Its status stays at the seeded value, which reads
  // back as "never".
  Exec("UPDATE threat_ip_feed SET enabled=1, refresh_hours=3, next_sync='2026-01-01T00:00:00Z' WHERE id=2");
  const auto due = EnabledThreatFeeds(*st);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].ID, 2);
  EXPECT_EQ(due[0].RefreshHours, 3);
  EXPECT_EQ(due[0].NextSync, "2026-01-01T00:00:00Z");
  EXPECT_EQ(due[0].SyncStatus, "never");
  EXPECT_NE(due[0].URL.find("aggregated-ips-level3.txt"), std::string::npos);

  // Replacing a feed's list drops what the feed held before and stores a repeated entry once.
  // Another feed's count is unaffected, as feed 1 stays at 0.
  ReplaceThreatCIDRs(Ctx(), *st, 2, {"203.0.113.0/24", "198.51.100.1", "203.0.113.0/24"});
  EXPECT_EQ(CountThreatCIDRs(*st, 2), 2) << "a repeated entry is stored once";
  ReplaceThreatCIDRs(Ctx(), *st, 2, {"192.0.2.1"});
  EXPECT_EQ(CountThreatCIDRs(*st, 2), 1);
  EXPECT_EQ(CountThreatCIDRs(*st, 1), 0);

  // The cases run in order against the same row, so state carries over. The store-failed write
  // takes no time, so it keeps the next_sync left by the empty-list case. The empty-list write
  // sets its own fixed error text.
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* want;  // sync_status|last_error|next_sync|cidr_count
  } cases[] = {
      {"fetch failed", [&] { MarkThreatFetchFailed(*st, 2, "http 500", "2026-01-01T03:00:00Z"); },
       "error|http 500|2026-01-01T03:00:00Z|0"},
      {"empty list", [&] { MarkThreatListEmpty(*st, 2, "2026-01-01T04:00:00Z"); },
       "error|parsed 0 usable IPs|2026-01-01T04:00:00Z|0"},
      {"store failed", [&] { MarkThreatStoreFailed(*st, 2, "disk full"); }, "error|disk full|2026-01-01T04:00:00Z|0"},
      {"synced", [&] { MarkThreatSynced(*st, 2, "2026-01-01T05:00:00Z", "2026-01-01T08:00:00Z", 1); },
       "ok||2026-01-01T08:00:00Z|1"},
  };
  for (const auto& c : cases) {
    c.write();
    EXPECT_EQ(Text("SELECT sync_status||'|'||COALESCE(last_error,'')||'|'||next_sync||'|'||cidr_count "
                   "FROM threat_ip_feed WHERE id=2"),
              c.want)
        << c.name;
  }
  // Only the synced write sets last_sync. MarkThreatSynced also clears the error, which COALESCE
  // then shows as empty.
  EXPECT_EQ(Text("SELECT last_sync FROM threat_ip_feed WHERE id=2"), "2026-01-01T05:00:00Z");

  // Both feeds come back in id order. NULL texts read as empty strings.
  const auto all = ThreatFeedStatuses(*st);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].ID, 2);
  EXPECT_EQ(all[1].Direction, "outbound");
  EXPECT_EQ(all[1].CIDRCount, 1);
  EXPECT_EQ(all[1].LastError, "");
  EXPECT_EQ(all[0].LastSync, "") << "NULL reads as empty";
}

TEST_F(StoreTest, GeoipCountryCountsCountTheCachedPrefixes) {
  Exec("INSERT INTO geoip_country(cc,enabled) VALUES('IN',1),('DE',0)");
  // SaveGeoipCIDRCache takes a map from country code to prefixes. Only one country gets prefixes
  // here.
  st->SaveGeoipCIDRCache(Ctx(), {{"IN", {"192.0.2.0/24", "198.51.100.0/24"}}});
  // GeoipCountryCounts lists every country row in code order with its enabled flag and its cached
  // prefix count. A country with no cached prefixes counts 0.
  const auto counts = GeoipCountryCounts(*st);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].CC, "DE");
  EXPECT_EQ(counts[0].CIDRs, 0);
  EXPECT_EQ(counts[1].CC, "IN");
  EXPECT_EQ(counts[1].Enabled, 1);
  EXPECT_EQ(counts[1].CIDRs, 2);
}

}  // namespace
}  // namespace brx::store::testing

namespace brx::store::testing {
namespace {

// Two catalog categories and an operator's own feed, in place of the seeded catalog.
class APIFeedsTest : public StoreTest {
 protected:
  // The seeded catalog is replaced with four known rows. Ids 1-3 are catalog feeds, and only 1 is
  // enabled. Id 4 is not a catalog feed and is off, with 9 rules.
  void SetUp() override {
    StoreTest::SetUp();
    Exec("DELETE FROM dns_feed");
    Exec(
        "INSERT INTO dns_feed(id,name,description,category,url,kind,is_catalog,enabled,sync_status,last_sync,"
        "next_sync,last_error,rule_count) VALUES"
        "(1,'Ads A','ads one','ads','https://f.example/a','adblock',1,1,'ok','2026-01-01T00:00:00Z',"
        "'2026-01-01T01:00:00Z',NULL,500),"
        "(2,'Ads B',NULL,'ads','https://f.example/b','hosts',1,0,'never',NULL,NULL,NULL,0),"
        "(3,'Adult','adult','adult','https://f.example/c','domains',1,0,'error',NULL,NULL,'http 404',70),"
        "(4,'Own','custom','custom','https://own.example/l','domains',0,0,'never',NULL,NULL,NULL,9)");
  }
};

TEST_F(APIFeedsTest, CapacityReadsGiveAFeedsSwitchAndRulesAndTheOffCatalogFeedsOfCategories) {
  // FeedEnabledAndRules returns the enabled flag and rule count of one feed, or an empty optional
  // for an unknown id.
  const auto on = FeedEnabledAndRules(*st, 1);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Enabled, 1);
  EXPECT_EQ(on->RuleCount, 500);
  EXPECT_EQ(FeedEnabledAndRules(*st, 3)->Enabled, 0);
  EXPECT_FALSE(FeedEnabledAndRules(*st, 99));

  // OffCatalogFeedsIn returns the ids of disabled catalog feeds in any of the categories. No
  // categories gives none, and "ads" gives only 2 because feed 1 is on. The non-catalog feed 4
  // never appears. A category text holding quote characters matches nothing, showing it is
  // compared as a whole value.
  struct Case {
    std::vector<std::string> categories;
    std::vector<int64_t> ids;
  } cases[] = {
      {{}, {}},
      {{"ads"}, {2}},
      {{"ads", "adult"}, {2, 3}},
      {{"custom"}, {}},  // not a catalog feed
      {{"ads') OR ('1'='1"}, {}},
  };
  for (const auto& k : cases) {
    auto ids = OffCatalogFeedsIn(*st, k.categories);
    std::sort(ids.begin(), ids.end());
    // The message names the last category of the failing case.
    EXPECT_EQ(ids, k.ids) << (k.categories.empty() ? "" : k.categories.back());
  }
  // CatalogRuleCounts gives one rule count per catalog feed, so feed 4's count of 9 is not among
  // them.
  auto counts = CatalogRuleCounts(*st);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int64_t>{0, 70, 500}));
}

TEST_F(APIFeedsTest, ListReadsGiveEveryFeedTheCatalogAndTheNamesWithAbsentTextsEmpty) {
  // FeedSyncStates lists every feed in id order, with NULL texts read as empty.
  const auto all = FeedSyncStates(*st);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Name, "Ads A");
  EXPECT_EQ(all[0].Category, "ads");
  EXPECT_EQ(all[0].Enabled, 1);
  EXPECT_EQ(all[0].SyncStatus, "ok");
  EXPECT_EQ(all[0].LastSync, "2026-01-01T00:00:00Z");
  EXPECT_EQ(all[0].NextSync, "2026-01-01T01:00:00Z");
  EXPECT_EQ(all[0].RuleCount, 500);
  EXPECT_EQ(all[1].LastSync, "");
  EXPECT_EQ(all[2].LastError, "http 404");
  EXPECT_EQ(all[3].ID, 4);

  // CatalogFeeds gives only the three catalog rows.
  const auto catalog = CatalogFeeds(*st);
  ASSERT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog[0].Description, "ads one");
  EXPECT_EQ(catalog[1].Description, "") << "NULL description";
  EXPECT_EQ(catalog[1].LastSync, "");
  EXPECT_EQ(catalog[2].Category, "adult");
  EXPECT_EQ(catalog[2].RuleCount, 70);
  EXPECT_EQ(catalog[2].SyncStatus, "error");

  // FeedNamesAndCategories is keyed by feed id and holds all four feeds.
  const auto names = FeedNamesAndCategories(*st);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names.at(4).Name, "Own");
  EXPECT_EQ(names.at(3).Category, "adult");
}

TEST_F(APIFeedsTest, SwitchesTouchOnlyTheCatalogOfACategoryOrOneFeedAndACustomFeedIsAdded) {
  auto db = st->DB();
  // SetCatalogCategoryEnabled changes only catalog rows of the category.
  SetCatalogCategoryEnabled(db, "ads", 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE category='ads' AND enabled=1"), 0);
  // Moving feed 4 into the category shows that turning the category on still leaves a non-catalog
  // feed off.
  Exec("UPDATE dns_feed SET category='ads' WHERE id=4");
  SetCatalogCategoryEnabled(db, "ads", 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE category='ads' AND enabled=1"), 2);
  EXPECT_EQ(Int("SELECT enabled FROM dns_feed WHERE id=4"), 0) << "an operator's feed is not the catalog's";

  st->WithTx(Ctx(), [&](Tx& tx) {
    // EnableCatalogCategory returns how many rows it switched on: 1 for feed 3, and 0 for a
    // category with no feeds.
    EXPECT_EQ(EnableCatalogCategory(tx, "adult"), 1);
    EXPECT_EQ(EnableCatalogCategory(tx, "nothing"), 0);
    SetFeedEnabled(tx, 1, 0);
    // AddCustomFeed takes the next id, 5. The new row is enabled and not a catalog feed, with
    // description and category "custom" and kind "domains".
    const int64_t id = AddCustomFeed(tx, "Mine", "https://mine.example/list.txt");
    EXPECT_EQ(id, 5);
  });
  EXPECT_EQ(Int("SELECT enabled FROM dns_feed WHERE id=3"), 1);
  EXPECT_EQ(Int("SELECT enabled FROM dns_feed WHERE id=1"), 0);
  EXPECT_EQ(Text("SELECT name||'|'||description||'|'||category||'|'||url||'|'||kind||'|'||is_catalog||'|'||enabled "
                 "FROM dns_feed WHERE id=5"),
            "Mine|custom|custom|https://mine.example/list.txt|domains|0|1");
}

}  // namespace
}  // namespace brx::store::testing
