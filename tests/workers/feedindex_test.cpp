#include "workers/feedindex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dnsset/set.h"

namespace brx::workers {
namespace {

TEST(FeedIndex, KeysAndHash) {
  EXPECT_EQ(normDomainKey("||Ads.Example.com^"), "ads.example.com");
  EXPECT_EQ(normDomainKey("ads.example.com"), "ads.example.com");
  EXPECT_EQ(normDomainKey("0.0.0.0 ads.example.com"), "ads.example.com");
  EXPECT_EQ(normDomainKey("@@||x.example^"), "@@||x.example");
  EXPECT_EQ(normDomainKey("x.example."), "x.example.");
  EXPECT_EQ(normDomainKey("  \t"), "");
  // Published FNV-1a 64 values.
  EXPECT_EQ(hkey(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(hkey("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(hkey("foobar"), 0x85944171f73967e8ULL);
}

TEST(FeedHits, CountsExactKeysOnly) {
  auto idx = std::make_shared<FeedIndex>();
  // Feed 3 comes first in intent order, so the compile attributes the shared rule to it.
  idx->SetEntries({entryFor("||ads.example.com^", 3), entryFor("||other.example^", 7)});
  FeedHits hits(idx);
  EXPECT_TRUE(hits.Snapshot().empty());
  for (const char* t : {"ads.example.com", "ADS.example.com", "||ads.example.com^"}) hits.Record(t);
  for (const char* t : {"x.ads.example.com", "ads.example.com.", "example.com", "", "   "}) hits.Record(t);
  EXPECT_EQ(hits.Snapshot(), (std::map<int64_t, uint64_t>{{3, 3}}));

  hits.Load({{5, 10}});
  idx->SetEntries({entryFor("||five.example^", 5)});
  hits.Record("five.example");
  EXPECT_EQ(hits.Snapshot(), (std::map<int64_t, uint64_t>{{5, 11}}));

  idx->SetEntries({});
  EXPECT_EQ(idx->Size(), 0u);
  EXPECT_FALSE(idx->Feed("five.example"));

  FeedHits none(nullptr);
  none.Record("five.example");
  EXPECT_TRUE(none.Snapshot().empty());
}

TEST(FeedHits, BlockedBatchesCountAsEachNameWould) {
  // As a compile leaves them: plain rules held in the set with their feed as the tag, every
  // other line an entry of the index; an entry goes before the set's tag for the same key.
  auto set = std::make_shared<dnsset::Set>();
  set->BuildTagged(4, [](const dnsset::Set::TaggedSink& add) {
    add("example.com", 3);
    add("ads.example.com", 7);
    add("both.example", 4);
    add("a..b.example", 6);
  });
  auto idx = std::make_shared<FeedIndex>();
  const std::vector<FeedEntry> rest{entryFor("0.0.0.0 hosts.example", 9), entryFor("both.example", 11)};
  idx->Build(
      rest.size(), [&](const FeedIndex::EntrySink& add) { for (const auto& e : rest) add(e); }, set, 4);
  const dnsset::Set other;  // a set the index does not read
  const dnsset::Set::Reader reader(*set);
  const std::vector<std::string> asked{"example.com", "www.example.com", "ads.example.com", "x.ads.example.com",
                                       "both.example", "a.b.example", "hosts.example", "example.com"};
  std::vector<dnsset::BlockedName> batch;
  for (const auto& n : asked) batch.push_back({n, set.get(), reader.Lookup(n)});
  batch.push_back({"ads.example.com", set.get(), std::nullopt});  // not looked at as spelled
  batch.push_back({"ads.example.com", &other, dnsset::Match{true, true, 99}});
  batch.push_back({"ADS.example.com", nullptr, std::nullopt});

  FeedHits batched(idx), oneByOne(idx);
  batched.RecordBlocked(batch);
  batched.RecordBlocked({});
  for (const auto& b : batch) oneByOne.Record(b.name);
  const std::map<int64_t, uint64_t> want{{3, 2}, {7, 4}, {11, 1}, {6, 1}, {9, 1}};
  EXPECT_EQ(batched.Snapshot(), want);
  EXPECT_EQ(oneByOne.Snapshot(), want);

  FeedHits none(nullptr);
  none.RecordBlocked(batch);
  EXPECT_TRUE(none.Snapshot().empty());
}

TEST(FeedHits, SettingsForm) {
  EXPECT_EQ(MarshalFeedHits({{3, 12}, {10, 1}}), R"({"10":1,"3":12})");
  EXPECT_EQ(ParseFeedHits(R"({"3":12,"10":1})"), (std::map<int64_t, uint64_t>{{3, 12}, {10, 1}}));
  // Damage never stops the daemon: bad members are skipped, bad text gives nothing.
  EXPECT_EQ(ParseFeedHits(R"({"3":12,"x":1,"4":-1,"5":"7"})"), (std::map<int64_t, uint64_t>{{3, 12}}));
  EXPECT_TRUE(ParseFeedHits("not json").empty());
  EXPECT_TRUE(ParseFeedHits("[1]").empty());
}

TEST(FeedIndex, LookupsDuringSwapsAlwaysAnswer) {
  FeedIndex idx;
  std::vector<FeedEntry> a, b;
  for (int i = 0; i < 5000; ++i) {
    a.push_back(entryFor("||n" + std::to_string(i) + ".example^", 1));
    b.push_back(entryFor("||n" + std::to_string(i) + ".example^", 2));
  }
  idx.SetEntries(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto f = idx.Feed("n1234.example");
        if (!f || (*f != 1 && *f != 2)) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) idx.SetEntries(i % 2 ? a : b);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(idx.Size(), 5000u);
}

TEST(FeedIndex, KeyHashWithoutTheKey) {
  for (const char* t : {"||Ads.Example.com^", "ads.example.com", "0.0.0.0 ads.example.com", "@@||x.example^",
                        "x.example.", " \tMixed.CASE.example^ ", "a\tb"})
    EXPECT_EQ(keyHash(t), hkey(normDomainKey(t))) << t;
  EXPECT_FALSE(keyHash(""));
  EXPECT_FALSE(keyHash(" \t "));
  EXPECT_FALSE(keyHash("||^"));
}

TEST(FeedIndex, EveryEntryFoundAtAnySize) {
  for (size_t n : {0, 1, 3, 4, 5, 17, 1000, 70000}) {
    SCOPED_TRACE(n);
    std::vector<FeedEntry> entries;
    for (size_t i = 0; i < n; ++i) entries.push_back(entryFor("e" + std::to_string(i) + ".example", static_cast<int64_t>(i % 5 + 1)));
    // The extremes of the hash space land in the first and last buckets.
    entries.push_back({0, 9});
    entries.push_back({~uint64_t{0}, 10});
    FeedIndex idx;
    idx.SetEntries(entries);
    EXPECT_EQ(idx.Size(), n + 2);
    size_t found = 0;
    for (size_t i = 0; i < n; ++i) found += idx.Feed("e" + std::to_string(i) + ".example") == static_cast<int64_t>(i % 5 + 1);
    EXPECT_EQ(found, n);
    EXPECT_EQ(idx.FeedOfHash(0), 9);
    EXPECT_EQ(idx.FeedOfHash(~uint64_t{0}), 10);
    EXPECT_FALSE(idx.Feed("absent.example"));
    EXPECT_FALSE(idx.FeedOfHash(1));
  }
}

TEST(FeedIndex, FeedIDsSurviveAnyNumberOfFeeds) {
  // One feed needs no slot, up to 256 share a byte, up to 65,536 two bytes; past that each
  // entry keeps its id.
  for (size_t feeds : {size_t{1}, size_t{3}, size_t{256}, size_t{257}, size_t{65536}, size_t{65537}, size_t{70000}}) {
    SCOPED_TRACE(feeds);
    std::vector<FeedEntry> entries;
    for (size_t i = 0; i < 70000; ++i)
      entries.push_back(entryFor("f" + std::to_string(i) + ".example", static_cast<int64_t>(4000000000u - i % feeds)));
    FeedIndex idx;
    idx.SetEntries(entries);
    size_t found = 0;
    for (size_t i = 0; i < 70000; ++i)
      found += idx.Feed("f" + std::to_string(i) + ".example") == static_cast<int64_t>(4000000000u - i % feeds);
    EXPECT_EQ(found, 70000u);
  }
}

TEST(FeedHits, ManyThreadsCountEveryHit) {
  auto idx = std::make_shared<FeedIndex>();
  idx->SetEntries({entryFor("a.example", 1), entryFor("b.example", 2)});
  FeedHits hits(idx);
  hits.Load({{1, 5}, {9, 1}});
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> recorders;
  std::atomic<bool> stop{false};
  // Snapshots taken meanwhile never go backwards.
  std::thread watcher([&] {
    uint64_t last = 0;
    while (!stop) {
      const auto snap = hits.Snapshot();
      const uint64_t a = snap.count(1) ? snap.at(1) : 0;
      EXPECT_GE(a, last);
      last = a;
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) hits.Record(t % 2 ? "a.example" : "B.example");
    });
  }
  for (auto& r : recorders) r.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(hits.Snapshot(), (std::map<int64_t, uint64_t>{{1, 5 + kThreads / 2 * kEach}, {2, kThreads / 2 * kEach}, {9, 1}}));
  // Load replaces what the shards held too.
  hits.Load({{2, 1}});
  EXPECT_EQ(hits.Snapshot(), (std::map<int64_t, uint64_t>{{2, 1}}));
}

}  // namespace
}  // namespace brx::workers
