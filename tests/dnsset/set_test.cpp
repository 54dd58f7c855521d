#include "dnsset/set.h"

#include "dnsset/name.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brx::dnsset {
namespace {

using Names = std::vector<std::string>;

std::unique_ptr<Set> Built(const Names& names) {
  auto s = std::make_unique<Set>();
  s->Build(names);
  return s;
}

TEST(DomainNormalize, TrimsLowersAndDropsTrailingDots) {
  EXPECT_EQ(Normalize("Example.COM.."), "example.com");
  EXPECT_EQ(Normalize("  \tAds.Example.com.\r\n"), "ads.example.com");
  EXPECT_EQ(Normalize(".lead..inner"), ".lead..inner");
  EXPECT_EQ(Normalize("."), "");
  EXPECT_EQ(Normalize("   "), "");
  EXPECT_EQ(Normalize("\xc3\x84.COM"), "\xc3\x84.com");  // only ASCII letters change
}

TEST(DomainSet, SubdomainMatching) {
  Set s;
  s.Build(Names{"example.com", "tracker.net", "deep.a.b.org"});
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {
      {"example.com", true},       {"EXAMPLE.com.", true},     {"a.b.example.com", true},
      {"ads.example.com", true},   {"com", false},             {"xexample.com", false},
      {"example.com.evil", false}, {"example.co", false},      {"xdeep.a.b.org", false},
      {"deep.a.b.org", true},      {"x.deep.a.b.org", true},   {"a.b.org", false},
      {"", false},                 {"   ", false},            {".", false},
      {"..", false},               {".example.com", true},     {"a..example.com", true},
      {" tracker.NET ", true},     {"tracker.net..", true},    {"racker.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.Blocked(c.name), c.blocked) << c.name;
  EXPECT_EQ(s.Len(), 3);
}

TEST(DomainSet, TopLevelBlocksEverythingBelow) {
  auto s = Built({"com"});
  EXPECT_TRUE(s->Blocked("com"));
  EXPECT_TRUE(s->Blocked("anything.com"));
  EXPECT_TRUE(s->Blocked("a.b.c.com"));
  EXPECT_FALSE(s->Blocked("com.net"));
  EXPECT_FALSE(s->Blocked("xcom"));
}

TEST(DomainSet, CountsDistinctCanonicalNames) {
  struct Case {
    Names names;
    int64_t count;
  } cases[] = {
      {{"example.com", "example.com"}, 1},
      {{"Example.com", "example.com."}, 1},
      {{"a..b.com", "a.b.com"}, 1},
      {{"example.com", "ads.example.com"}, 2},
      {{"ads.example.com", "example.com"}, 2},
      {{".example.com"}, 0},
      {{"", " ", ".", "..."}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Built(c.names)->Len(), c.count) << ::testing::PrintToString(c.names);
}

TEST(DomainSet, OrderOfParentAndChildDoesNotMatter) {
  for (const Names& names : {Names{"example.com", "ads.example.com"}, Names{"ads.example.com", "example.com"}}) {
    auto s = Built(names);
    for (const char* n : {"example.com", "ads.example.com", "x.ads.example.com", "other.example.com"})
      EXPECT_TRUE(s->Blocked(n)) << n;
    EXPECT_FALSE(s->Blocked("com"));
  }
}

TEST(DomainSet, EmptyInnerLabelsAreDropped) {
  auto s = Built({"a..b.com"});
  EXPECT_TRUE(s->Blocked("a.b.com"));
  EXPECT_TRUE(s->Blocked("x.a.b.com"));
  EXPECT_FALSE(s->Blocked("b.com"));
}

TEST(DomainSet, LeadingDotNameBlocksNothing) {
  auto s = Built({".example.com"});
  EXPECT_EQ(s->Len(), 0);
  EXPECT_FALSE(s->Blocked("example.com"));
  EXPECT_FALSE(s->Blocked("x.example.com"));
  EXPECT_FALSE(s->Blocked("com"));
}

TEST(DomainSet, BuildReplacesWholeContents) {
  auto s = Built({"old.example", "both.example"});
  s->Build(Names{"new.example", "both.example"});
  EXPECT_FALSE(s->Blocked("old.example"));
  EXPECT_TRUE(s->Blocked("new.example"));
  EXPECT_TRUE(s->Blocked("both.example"));
  EXPECT_EQ(s->Len(), 2);
  s->Build(Names{});
  EXPECT_EQ(s->Len(), 0);
  EXPECT_FALSE(s->Blocked("new.example"));
  EXPECT_FALSE(s->Blocked("both.example"));
}

TEST(DomainSet, ManyNamesWithGrowthAndDuplicates) {
  // Enough names, and enough duplicates, to exercise probing, collisions of tags and the
  // shrink after building.
  Names names;
  for (int i = 0; i < 50000; ++i) {
    names.push_back("host" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test");
    if (i % 3 == 0) names.push_back("HOST" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test.");
  }
  Set s;
  s.Build(names);
  EXPECT_EQ(s.Len(), 50000);
  for (int i = 0; i < 50000; i += 7) {
    const std::string n = "host" + std::to_string(i) + ".zone" + std::to_string(i % 97) + ".test";
    ASSERT_TRUE(s.Blocked(n)) << n;
    ASSERT_TRUE(s.Blocked("sub." + n)) << n;
    ASSERT_FALSE(s.Blocked("host" + std::to_string(i + 50000) + ".zone" + std::to_string(i % 97) + ".test"));
  }
  EXPECT_FALSE(s.Blocked("zone1.test"));
  EXPECT_FALSE(s.Blocked("test"));
}

TEST(DomainSet, EveryNameFoundAtEachBucketCount) {
  // The directory has a bucket for about every three names, so these sizes give one
  // bucket, a few, uneven last buckets and thousands; every fifth name comes twice (once
  // in another spelling), which leaves gaps the build has to close.
  for (const int count : {1, 2, 3, 4, 5, 6, 7, 8, 11, 47, 48, 49, 100, 1000, 3001, 65537}) {
    SCOPED_TRACE(count);
    Names names;
    for (int i = 0; i < count; ++i) {
      names.push_back(fmt::format("n{}.k{}.test", i, i % 13));
      if (i % 5 == 0) names.push_back(fmt::format("N{}.K{}.Test.", i, i % 13));
    }
    Set s;
    s.Build(names);
    ASSERT_EQ(s.Len(), count);
    for (int i = 0; i < count; ++i) {
      const std::string n = fmt::format("n{}.k{}.test", i, i % 13);
      ASSERT_TRUE(s.Blocked(n)) << n;
      ASSERT_TRUE(s.Blocked("www." + n)) << n;
      ASSERT_FALSE(s.Blocked(fmt::format("n{}.k{}.test", i + count, i % 13))) << n;
      ASSERT_FALSE(s.Blocked(fmt::format("x{}.k{}.test", i, i % 13))) << n;
    }
    EXPECT_FALSE(s.Blocked("k1.test"));
    EXPECT_FALSE(s.Blocked("test"));
    EXPECT_FALSE(s.Blocked("n0.k0.tes"));
    EXPECT_FALSE(s.Blocked("0.k0.test"));
  }
}

TEST(DomainSet, TagsStayWithTheirNames) {
  // One tag needs no room, up to 256 a byte, up to 65,536 two bytes, more four.
  for (const uint32_t tags : {1u, 3u, 256u, 257u, 65536u, 65537u}) {
    SCOPED_TRACE(tags);
    const uint32_t count = std::max<uint32_t>(tags, 1000);
    const auto tagOf = [tags](uint32_t i) { return 4000000000u - i % tags; };
    Set s;
    s.BuildTagged(count, [&](const Set::TaggedSink& add) {
      for (uint32_t i = 0; i < count; ++i) add(fmt::format("t{}.example", i), tagOf(i));
      add("T0.Example.", 7);  // a name again: the first tag stays
    });
    ASSERT_EQ(s.Len(), count);
    size_t right = 0;
    for (uint32_t i = 0; i < count; ++i) right += s.TagOf(fmt::format("t{}.example", i)) == tagOf(i);
    EXPECT_EQ(right, count);
    EXPECT_TRUE(s.Blocked("www.t1.example"));
    EXPECT_FALSE(s.TagOf("www.t1.example")) << "a tag belongs to the name, not to what lies below it";
    EXPECT_FALSE(s.TagOf("example"));
    EXPECT_FALSE(s.TagOf("T1.example")) << "only the canonical spelling";
    EXPECT_FALSE(s.TagOf("t1.example."));
    EXPECT_FALSE(s.TagOf(".t1.example"));
    EXPECT_FALSE(s.TagOf(""));
  }
  Set untagged;
  untagged.Build(Names{"t1.example"});
  EXPECT_TRUE(untagged.Blocked("t1.example"));
  EXPECT_FALSE(untagged.TagOf("t1.example"));
}

// The suffix hashes of name gathered from the left, as a question is read off the wire.
SuffixHashes FromTheLeft(std::string_view name) {
  SuffixHashes h;
  h.Clear();
  size_t at = 0;
  for (;;) {
    const size_t dot = name.find('.', at);
    h.Label();
    for (char c : name.substr(at, dot == std::string_view::npos ? name.size() - at : dot - at))
      h.Byte(static_cast<unsigned char>(c));
    if (dot == std::string_view::npos) break;
    h.Byte('.');
    at = dot + 1;
  }
  return h;
}

TEST(DomainSet, ReaderFindsWhatBlockedFindsAndTheNameItself) {
  Set s;
  s.BuildTagged(3, [](const Set::TaggedSink& add) {
    add("example.com", 3);
    add("ads.example.com", 7);  // beside its parent: the name keeps its own tag
    add("tracker.net", 5);
  });
  const Set::Reader r(s);
  const struct {
    const char* name;
    bool blocked, exact;
    std::optional<uint32_t> tag;
  } cases[] = {
      {"example.com", true, true, 3},       {"www.example.com", true, false, std::nullopt},
      {"ads.example.com", true, true, 7},   {"x.ads.example.com", true, false, std::nullopt},
      {"tracker.net", true, true, 5},       {"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.tracker.net", true, false, std::nullopt},
      {"com", false, false, std::nullopt},  {"xexample.com", false, false, std::nullopt},
      {"net", false, false, std::nullopt},  {"a-b_c.miss.example", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.Blocked(c.name), c.blocked);
    for (const Match m : {s.Lookup(c.name), r.Lookup(c.name), r.Lookup(c.name, FromTheLeft(c.name))}) {
      EXPECT_EQ(m.blocked, c.blocked);
      EXPECT_EQ(m.exact, c.exact);
      EXPECT_EQ(m.tag, c.tag);
    }
  }
  // Hashes that cannot stand for the text (a dot inside a label, more labels than a DNS name
  // holds, another length) leave the reader to look the text up itself.
  SuffixHashes odd = FromTheLeft("example.com");
  odd.NotPlain();
  EXPECT_TRUE(r.Lookup("Example.COM.", odd).exact);
  EXPECT_TRUE(r.Lookup("www.example.com", FromTheLeft("example.com")).blocked);
  std::string deep;
  for (int i = 0; i < 130; ++i) deep += "a.";
  deep += "tracker.net";
  EXPECT_TRUE(r.Lookup(deep, FromTheLeft(deep)).blocked);
  EXPECT_FALSE(r.Lookup("", FromTheLeft("")).blocked);
}

TEST(DomainSet, SuffixHashesFromTheLeftMatchTheTable) {
  // Every name of a larger set, and a subdomain of each, found through hashes made from the
  // left: a pass from the left and the table's own hash disagreeing on one suffix shows here.
  Names names;
  for (int i = 0; i < 5000; ++i) names.push_back(fmt::format("h{}.z{}.example{}", i, i % 31, i % 7));
  const auto s = Built(names);
  const Set::Reader r(*s);
  size_t found = 0, wrong = 0;
  for (const auto& n : names) {
    found += r.Lookup(n, FromTheLeft(n)).exact;
    const std::string below = "www." + n, beside = "x" + n;
    wrong += !r.Lookup(below, FromTheLeft(below)).blocked;
    wrong += r.Lookup(beside, FromTheLeft(beside)).blocked;
  }
  EXPECT_EQ(found, names.size());
  EXPECT_EQ(wrong, 0u);
}

TEST(DomainSet, ReaderKeepsItsTableUntilRefreshed) {
  auto s = Built({"old.example"});
  Set::Reader r(*s);
  s->Build(Names{"new.example"});
  EXPECT_TRUE(r.Lookup("old.example").blocked) << "the table held stays whole and alive";
  EXPECT_FALSE(r.Lookup("new.example").blocked);
  r.Refresh();
  EXPECT_FALSE(r.Lookup("old.example").blocked);
  EXPECT_TRUE(r.Lookup("new.example").blocked);
  s->Build(Names{});
  r.Refresh();
  EXPECT_FALSE(r.Lookup("new.example").blocked);
}

TEST(DomainSet, LongNamesBeyondDnsLength) {
  const std::string label(200, 'x');
  const std::string longName = label + "." + label + "." + label + ".example";
  auto s = Built({longName});
  EXPECT_TRUE(s->Blocked(longName));
  EXPECT_TRUE(s->Blocked("a." + longName));
  EXPECT_FALSE(s->Blocked(label + ".example"));
}

TEST(DomainSet, StringViewBuild) {
  std::vector<std::string_view> names{"example.com", "Example.org."};
  Set s;
  s.Build(names);
  EXPECT_EQ(s.Len(), 2);
  EXPECT_TRUE(s.Blocked("www.example.org"));
}

TEST(DomainSet, LookupsDuringSwapNeverFail) {
  // Both generations hold common.example among many others; neither holds c.example. A
  // lookup that ever misses the one or hits the other has read a half-built or freed table.
  Names genA{"common.example"}, genB{"common.example"};
  for (int i = 0; i < 2000; ++i) {
    genA.push_back(fmt::format("a{}.example", i));
    genB.push_back(fmt::format("b{}.example", i));
  }
  Set s;
  s.Build(genA);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!s.Blocked("www.common.example")) bad++;
        if (s.Blocked("c.example")) bad++;
      }
    });
  }
  // Readers of their own refresh between lookups, as the forwarder's threads do: the table
  // they hold is whole while builds swap and free the ones before.
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      Set::Reader r(s);
      const std::string below = "www.common.example", beside = "c.example";
      const SuffixHashes hb = FromTheLeft(below), hs = FromTheLeft(beside);
      while (!stop.load()) {
        r.Refresh();
        if (!r.Lookup(below, hb).blocked) bad++;
        if (r.Lookup(beside, hs).blocked) bad++;
        const Match a = r.Lookup("a7.example"), b = r.Lookup("b7.example");
        if (a.blocked == b.blocked) bad++;  // one generation or the other, never a mix
      }
    });
  }
  for (int i = 0; i < 200; ++i) s.Build(i % 2 ? genA : genB);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(s.Blocked("a5.example"));
  EXPECT_FALSE(s.Blocked("b5.example"));
  EXPECT_EQ(s.Len(), 2001);
}

TEST(DomainSet, MemoryStaysCompact) {
  Names names;
  for (int i = 0; i < 100000; ++i) names.push_back(fmt::format("d{}.example.net", i));
  Set s;
  s.Build(names);
  // About a byte and a third of directory plus one length byte per name; the bound
  // catches an index of slots a name or a build that kept the duplicates' room.
  size_t text = 0;
  for (const auto& n : names) text += n.size();
  EXPECT_LT(s.MemoryBytes(), text + names.size() * 4);
}

}  // namespace
}  // namespace brx::dnsset
