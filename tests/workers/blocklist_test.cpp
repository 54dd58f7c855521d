#include "workers/blocklist.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "agh/credential.h"
#include "common/error.h"
#include "feeds_fixture.h"

namespace brx::workers {
namespace {

std::string Header(int active, int feeds, int naive, int subsumed) {
  return "! brx compiled blocklist \u2014 " + std::to_string(active) + " active domains from " + std::to_string(feeds) +
         " feeds (naive sum " + std::to_string(naive) + ", deduped; " + std::to_string(subsumed) + " subsumed)\n";
}

class CompileTest : public testing::FeedsTest {};

TEST_F(CompileTest, UnionIsDedupedAndAttributedToTheFirstFeed) {
  AddFeed(1, "adblock", "/a");
  AddFeed(2, "adblock", "/b");
  AddFeed(3, "adblock", "/c", /*enabled=*/0);
  WriteCache(1, "||x.example^\n");
  WriteCache(2, "||x.example^\n\n  ||y.example^  \n");
  WriteCache(3, "||off.example^\n");
  feeds_->Rebuild(Ctx{});

  EXPECT_EQ(Blocklist(), Header(2, 2, 3, 0) + "||x.example^\n||y.example^\n");
  EXPECT_EQ(index_->Feed("x.example"), 1);
  EXPECT_EQ(index_->Feed("||y.example^"), 2);
  EXPECT_FALSE(index_->Feed("off.example"));
  EXPECT_EQ(index_->Size(), 2u);
  EXPECT_TRUE(set_->Blocked("x.example"));
  EXPECT_TRUE(set_->Blocked("deep.y.example"));
  EXPECT_FALSE(set_->Blocked("off.example"));
  EXPECT_EQ(Meta("dns_active_domains"), "2");
  EXPECT_EQ(Meta("dns_feeds_naive_sum"), "3");
  EXPECT_EQ(Meta("dns_over_capacity"), "");
  EXPECT_TRUE(Logged("rebuilt blocklist: 2 active domains (naive sum 3 across 2 feeds; 0 subsumed)"));
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(refreshBodies_.at(0), R"({"whitelist":false})");
}

TEST_F(CompileTest, SubsumptionRawRulesAndNoTopLevelDomain) {
  AddFeed(1, "adblock", "/a");
  // An old cache may hold "||com^"; it must neither block nor subsume all of .com.
  WriteCache(1, "||ads.example.com^\n||example.com^\n@@||d.example^\n/ads[0-9]+/\n||com^\n||org.^\n||tracker.net^\n");
  feeds_->Rebuild(Ctx{});

  EXPECT_EQ(Blocklist(), Header(4, 1, 7, 1) + "/ads[0-9]+/\n@@||d.example^\n||example.com^\n||tracker.net^\n");
  EXPECT_TRUE(set_->Blocked("ads.example.com"));
  EXPECT_FALSE(set_->Blocked("d.example"));
  EXPECT_FALSE(set_->Blocked("other.com"));
  EXPECT_FALSE(set_->Blocked("x.org"));
  EXPECT_EQ(set_->Len(), 2);
  // Subsumed lines were loaded, so the index still knows them.
  EXPECT_EQ(index_->Feed("ads.example.com"), 1);
}

TEST_F(CompileTest, CeilingStopsLoadingAndNamesTheFeeds) {
  feeds_->Ceiling = [] { return int64_t{100}; };
  for (int id = 1; id <= 3; ++id) {
    AddFeed(id, "domains", "/f" + std::to_string(id));
    std::string text;
    for (int i = 0; i < 80; ++i) text += "||n" + std::to_string(id) + "-" + std::to_string(i) + ".example^\n";
    WriteCache(id, text);
  }
  feeds_->Rebuild(Ctx{});
  EXPECT_EQ(Meta("dns_over_capacity"),
            "2 feeds not loaded (box safely holds ~100 domains): feed2 (partially loaded), feed3");
  EXPECT_TRUE(Logged("OVER CAPACITY: loaded 100 domains (ceiling 100); 2 enabled feeds NOT loaded: feed2 (partially "
                     "loaded), feed3"));
  EXPECT_EQ(Meta("dns_active_domains"), "100");
  EXPECT_EQ(Meta("dns_feeds_naive_sum"), "101") << "the line that hit the ceiling was read";
  EXPECT_TRUE(set_->Blocked("n2-19.example"));
  EXPECT_FALSE(set_->Blocked("n2-20.example"));
  EXPECT_FALSE(set_->Blocked("n3-0.example"));

  feeds_->Ceiling = [] { return int64_t{1000}; };
  feeds_->Rebuild(Ctx{});
  EXPECT_EQ(Meta("dns_over_capacity"), "");
}

TEST_F(CompileTest, AllowRulesTurnBlocksIntoHybridBlocks) {
  AddFeed(1, "adblock", "/a");
  WriteCache(1, "||example.com^\n||other.example^\n||keep.example^\n||adb.example^\n");
  AddAllow("exact", " A.Example.COM ");
  AddAllow("wildcard", "*.other.example");
  AddAllow("adblock", "@@||adb.example^");  // not a plain rule: names nothing
  AddAllow("adblock", "||sub.adb.example^");
  AddAllow("regex", "keep");
  feeds_->Rebuild(Ctx{});

  EXPECT_EQ(Meta("dns_hybrid_blocks"), "adb.example\nexample.com\nother.example");
  EXPECT_FALSE(set_->Blocked("example.com"));
  EXPECT_FALSE(set_->Blocked("x.other.example"));
  EXPECT_TRUE(set_->Blocked("keep.example"));
  EXPECT_NE(Blocklist().find("||example.com^\n"), std::string::npos) << "the file keeps hybrid blocks";
  EXPECT_TRUE(Logged("suffix-set: 1 domains live, 3 hybrid-excluded (allow-override kept in AGH)"));
}

TEST_F(CompileTest, EveryRuleKeepsItsFeedWhetherTheSetHoldsItOrNot) {
  // The set holds the active plain names with their feed; the index keeps the rest:
  // subsumed names, hybrid blocks, rules with options, and spellings the set changes.
  AddFeed(1, "adblock", "/a");
  AddFeed(2, "adblock", "/b");
  WriteCache(1, "||a.example^\n||x.a.example^\n||raw.example^$third-party\n||Up.example^\n");
  WriteCache(2, "||a.example^\n||b.example^\n||c.example^\n");
  AddAllow("exact", "b.example");
  feeds_->Rebuild(Ctx{});
  ASSERT_TRUE(set_->Blocked("a.example"));
  ASSERT_FALSE(set_->Blocked("b.example"));

  const struct {
    const char* key;
    std::optional<int64_t> feed;
  } cases[] = {
      {"a.example", 1},                    // in the set, from the first feed that has it
      {"A.Example", 1},                    // the key is lower-cased, as before
      {"c.example", 2},                    // in the set, from the second feed
      {"x.a.example", 1},                  // subsumed by a.example
      {"b.example", 2},                    // a hybrid block
      {"raw.example^$third-party", 1},     // a rule with options
      {"||raw.example^$third-party", 1},
      {"up.example", 1},                   // spelled otherwise in the feed
      {"www.a.example", std::nullopt},     // blocked below a listed name, but not listed
      {"a.example.", std::nullopt},        // another key
      {"example", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(index_->Feed(c.key), c.feed) << c.key;
  EXPECT_EQ(index_->Size(), 6u);

  FeedHits hits(index_);
  for (const char* q : {"a.example", "c.example", "www.c.example", "b.example"}) hits.Record(q);
  EXPECT_EQ(hits.Snapshot(), (std::map<int64_t, uint64_t>{{1, 1}, {2, 2}}));
}

TEST_F(CompileTest, NoFeedEnabledEmptiesEverything) {
  AddFeed(1, "adblock", "/a");
  WriteCache(1, "||x.example^\n");
  feeds_->Rebuild(Ctx{});
  ASSERT_TRUE(set_->Blocked("x.example"));
  exec("UPDATE dns_feed SET enabled=0");
  feeds_->Rebuild(Ctx{});
  EXPECT_EQ(Blocklist(), Header(0, 0, 0, 0));
  EXPECT_EQ(set_->Len(), 0);
  EXPECT_FALSE(set_->Blocked("x.example"));
  EXPECT_EQ(index_->Size(), 0u);
  EXPECT_EQ(Meta("dns_active_domains"), "0");
}

TEST_F(CompileTest, EmptyUnionKeepsTheLastGoodBlocklistAndARestartRebuildsTheSetFromIt) {
  AddFeed(1, "adblock", "/a");
  WriteCache(1, "||x.example^\n||y.example^\n");
  AddAllow("exact", "y.example");
  feeds_->Rebuild(Ctx{});
  const std::string good = Blocklist();
  std::filesystem::remove(feeds_->cachePath(1));
  st_->SetMeta("dns_over_capacity", "stale");

  feeds_->Rebuild(Ctx{});
  EXPECT_EQ(Blocklist(), good);
  EXPECT_TRUE(Logged("rebuild: union empty but a served blocklist exists \u2014 keeping last-good"));
  EXPECT_EQ(Meta("dns_over_capacity"), "");
  EXPECT_TRUE(set_->Blocked("x.example"));
  EXPECT_EQ(Refreshes(), 1u) << "no refresh for a kept result";

  // A new process: the set starts empty and must come from the served file.
  auto fresh = std::make_shared<dnsset::Set>();
  auto restarted = MakeWorker();
  restarted->Set = fresh;
  restarted->Rebuild(Ctx{});
  EXPECT_TRUE(fresh->Blocked("a.x.example"));
  EXPECT_FALSE(fresh->Blocked("y.example")) << "still a hybrid block";
  EXPECT_EQ(Meta("dns_active_domains"), "2");
  EXPECT_EQ(Blocklist(), good);
}

TEST_F(CompileTest, AFailedWriteIsReturnedAndKeepsTheSet) {
  AddFeed(1, "adblock", "/a");
  WriteCache(1, "||x.example^\n");
  feeds_->Rebuild(Ctx{});
  WriteCache(1, "||z.example^\n");
  std::filesystem::create_directories(filterDir_ + "/blocklist.txt.new");
  EXPECT_THROW(feeds_->Rebuild(Ctx{}), Error);
  EXPECT_TRUE(set_->Blocked("x.example"));
  EXPECT_FALSE(set_->Blocked("z.example"));
  EXPECT_NE(Blocklist().find("||x.example^"), std::string::npos);
  EXPECT_EQ(Meta("dns_active_domains"), "1");
}

TEST_F(CompileTest, RefreshUsesTheControlAccountWhenThereIsOne) {
  agh::EnsureControlCredential(*st_);
  feeds_->Rebuild(Ctx{});
  ASSERT_EQ(Refreshes(), 1u);
  EXPECT_EQ(refreshAuth_.at(0).rfind("Basic ", 0), 0u) << refreshAuth_.at(0);

  feeds_->AGHAddr = "http://127.0.0.1:1";
  AddFeed(1, "adblock", "/a");
  WriteCache(1, "||x.example^\n");  // a compile runs only for new inputs
  feeds_->Rebuild(Ctx{});
  EXPECT_TRUE(Logged("agh refresh: "));
}

TEST(Ancestors, WalksUpToTheLastLabel) {
  EXPECT_EQ(ancestorsIncl("a.b.example"), (std::vector<std::string_view>{"a.b.example", "b.example", "example"}));
  EXPECT_EQ(ancestorsIncl("x"), (std::vector<std::string_view>{"x"}));
}

}  // namespace
}  // namespace brx::workers
