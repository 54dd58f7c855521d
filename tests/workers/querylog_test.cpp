/*
 * Tests how AdGuard Home query-log entries become DNS rows and how QueryLogPoller copies them,
 * against a fake server that records each request. A pass pages back through the log newest first,
 * using older_than to ask for the next page until it reaches the mark. It then hands rows to the
 * sink oldest first and moves the mark to the newest instant copied. The mark comes from
 * resumeFrom, and a failed request or unreadable body leaves it in place so a later pass fills the
 * gap. The last test feeds a real log store and feed hit counter to show that a restart resuming
 * from the store copies nothing twice.
 */
#include "workers/querylog.h"

#include <gtest/gtest.h>

#include "support/fake_agh.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace brx::workers {
namespace {

using brx::testing::FakeAGH;
using logstore::DNSRow;

// The fake server is built with these same values, so requests made with it are authorized.
const agh::ControlCredential kCred{"brx", "c27mDL6mv778vu7yCQGwI7VscI", ""};
SysTime At(const char* t) { return *ParseRFC3339(t); }

// Keeps every row the sink receives, in arrival order. The sink captures this, so the Collect must
// outlive the poller.
struct Collect {
  std::vector<DNSRow> rows;
  DNSSink Sink() {
    return [this](const DNSRow& r) { rows.push_back(r); };
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.QName);
    return out;
  }
};

struct QueryLogTest : ::testing::Test {
  FakeAGH agh{kCred.user, kCred.password};
  Collect got;

  // The clock is pinned at 07:00:00.700Z. resumeFrom returns the given value each time it is
  // asked.
  QueryLogPoller Poller(std::optional<SysTime> resume, agh::ControlCredential cred = kCred, int pageLimit = 500) {
    QueryLogPoller::Options o;
    o.resumeFrom = [resume] { return resume; };
    o.now = [] { return At("2026-03-01T07:00:00.700Z"); };
    o.pageLimit = pageLimit;
    return QueryLogPoller(agh::Client(std::move(cred), agh.Base()), got.Sink(), o);
  }
};

// Reasons starting Filtered give blocked, except FilteredAllowList. The category is the rule when
// one is present, else the reason. The +05:30 time becomes 07:00:00Z and nine fraction digits are
// cut to six.
TEST(QueryLogRowTest, EntryMapping) {
  struct Case {
    const char* reason;
    const char* rule;
    const char* name;
    const char* verdict;
    const char* category;
  } cases[] = {
      {"FilteredBlackList", "||ads.example^", "ads.example.", "blocked", "||ads.example^"},
      {"FilteredBlockedService", "", "tiktok.com", "blocked", "FilteredBlockedService"},
      {"NotFilteredNotFound", "", "example.com..", "allowed", "NotFilteredNotFound"},
      {"FilteredAllowList", "@@||ok.example^", "ok.example", "allowed", "@@||ok.example^"},
      {"", "", "x.example", "allowed", ""},
  };
  for (const auto& c : cases) {
    auto r = DNSRowFromEntry(FakeAGH::Entry("2026-03-01T12:30:00.123456789+05:30", "192.168.1.5", c.name, c.reason,
                                            c.rule, "AAAA"));
    ASSERT_TRUE(r) << c.reason;
    EXPECT_EQ(r->Verdict, c.verdict) << c.reason;
    EXPECT_EQ(r->Category, c.category) << c.reason;
    EXPECT_EQ(r->ClientIP, "192.168.1.5");
    EXPECT_EQ(r->QType, "AAAA");
    EXPECT_EQ(logstore::formatTS(r->TsUTC), "2026-03-01T07:00:00.123456Z");
  }
  // A doubled trailing dot collapses to one.
  EXPECT_EQ(DNSRowFromEntry(FakeAGH::Entry("2026-03-01T07:00:00Z", "c", "example.com..", ""))->QName, "example.com.");
  EXPECT_FALSE(DNSRowFromEntry(FakeAGH::Entry("", "c", "n")));
  EXPECT_FALSE(DNSRowFromEntry(FakeAGH::Entry("yesterday", "c", "n")));
}

// With no resume point, the entries show the first mark is 07:00:00Z, the pinned clock without its
// fraction. Only entries strictly after it are copied, and the third pass finds nothing new.
TEST_F(QueryLogTest, FirstPassStartsAtNowAndEachEntryIsCopiedOnce) {
  agh.Push(FakeAGH::Entry("2026-03-01T06:59:59.9Z", "c", "before.example"));
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:00Z", "c", "at-mark.example"));  // equal to the mark: skipped
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:00.5Z", "c", "after.example"));
  auto p = Poller(std::nullopt);
  p.Pass(Ctx());
  EXPECT_EQ(got.Names(), (std::vector<std::string>{"after.example"}));
  EXPECT_EQ(p.Mark(), At("2026-03-01T07:00:00.5Z"));
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:14Z", "c", "next.example"));
  p.Pass(Ctx());
  p.Pass(Ctx());
  EXPECT_EQ(got.Names(), (std::vector<std::string>{"after.example", "next.example"}));
  // The first request asks for pageLimit entries.
  EXPECT_EQ(agh.Requests().front().params.at("limit"), "500");
}

TEST_F(QueryLogTest, LocalOffsetsOnBothSidesOfUtcCompareAsInstants) {
  // As text each of these would be misplaced against a mark ending in Z.
  agh.Push(FakeAGH::Entry("2026-03-01T12:29:59+05:30", "c", "east-before"));  // 06:59:59Z
  agh.Push(FakeAGH::Entry("2026-03-01T02:00:01-05:00", "c", "west-after"));   // 07:00:01Z
  agh.Push(FakeAGH::Entry("2026-03-01T12:30:02+05:30", "c", "east-after"));   // 07:00:02Z
  agh.Push(FakeAGH::Entry("2026-03-01T01:59:58-05:00", "c", "west-before"));  // 06:59:58Z, listed late
  // The mark moves to the newest instant copied. The row keeps its UTC time at microsecond
  // precision.
  auto p = Poller(At("2026-03-01T07:00:00Z"));
  p.Pass(Ctx());
  EXPECT_EQ(got.Names(), (std::vector<std::string>{"west-after", "east-after"}));
  EXPECT_EQ(p.Mark(), At("2026-03-01T07:00:02Z"));
  EXPECT_EQ(logstore::formatTS(got.rows[0].TsUTC), "2026-03-01T07:00:01.000000Z");
}

// 1200 entries one millisecond apart with pages of 500 take three requests. The first page holds
// entries 1200 to 701, so the second asks for those older than entry 701, at base+701ms.
TEST_F(QueryLogTest, PagesBackToTheMarkAndHandsOnOldestFirst) {
  const SysTime base = At("2026-03-01T07:00:00Z");
  for (int i = 1; i <= 1200; ++i)
    agh.Push(FakeAGH::Entry(FormatRFC3339Micro(base + std::chrono::milliseconds(i)), "c", "n" + std::to_string(i)));
  auto p = Poller(base, kCred, 500);
  p.Pass(Ctx());
  ASSERT_EQ(got.rows.size(), 1200u);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(got.rows[size_t(i)].QName, "n" + std::to_string(i + 1));
  auto seen = agh.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].params.at("older_than"), FormatRFC3339Micro(base + 701ms));
  p.Pass(Ctx());
  EXPECT_EQ(got.rows.size(), 1200u);
  EXPECT_EQ(agh.Requests().size(), 4u);  // nothing new: one page suffices
}

// Each of the first two passes hits a 500 and the third gets a non-JSON body. None moves the mark,
// so the fourth copies both entries that came in meanwhile.
TEST_F(QueryLogTest, FailuresLeaveTheMarkAndTheGapIsCopiedLater) {
  auto p = Poller(At("2026-03-01T07:00:00Z"));
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:05Z", "c", "gap-1"));
  agh.FailNext(2, 500);
  p.Pass(Ctx());
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:20Z", "c", "gap-2"));
  p.Pass(Ctx());
  EXPECT_TRUE(got.rows.empty());
  EXPECT_EQ(p.Mark(), At("2026-03-01T07:00:00Z"));
  agh.FailNext(1, 200, "<html>not json</html>");
  p.Pass(Ctx());
  EXPECT_TRUE(got.rows.empty());
  p.Pass(Ctx());
  EXPECT_EQ(got.Names(), (std::vector<std::string>{"gap-1", "gap-2"}));
}

// A refused request copies nothing. A freshly built poller reports no mark until a pass sets one,
// even with a resume point.
TEST_F(QueryLogTest, WithoutTheControlCredentialNothingIsCopied) {
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:05Z", "c", "x"));
  auto p = Poller(At("2026-03-01T07:00:00Z"), agh::ControlCredential{"brx", "wrong", ""});
  p.Pass(Ctx());
  EXPECT_TRUE(got.rows.empty());
  ASSERT_EQ(agh.Requests().size(), 1u);
  EXPECT_FALSE(agh.Requests()[0].authorized);
  EXPECT_TRUE(Poller(At("2026-03-01T07:00:00Z")).Mark() == std::nullopt);
}

TEST_F(QueryLogTest, RestartResumesFromTheStoreWithoutGapsOrDuplicates) {
  brx::testing::TempDir tmp;
  logstore::Options lo;
  lo.MinFreeBytes = 0;
  auto logs = logstore::Store::Open(tmp.File("logs"), lo);
  auto idx = std::make_shared<FeedIndex>();
  idx->SetEntries({entryFor("||ads.example^", 7)});
  FeedHits hits(idx);
  // Each run builds a new poller, as a restart would, resuming from whatever resume point it is
  // given.
  auto run = [&](std::optional<SysTime> resume) {
    QueryLogPoller::Options o;
    o.resumeFrom = [resume] { return resume; };
    QueryLogPoller(agh::Client(kCred, agh.Base()), StoreSink(*logs, &hits), o).Pass(Ctx());
  };
  agh.Push(FakeAGH::Entry("2026-03-01T12:30:01.1234567+05:30", "192.168.1.5", "a.example"));
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:02Z", "192.168.1.5", "ads.example.", "FilteredBlackList", "||ads.example^"));
  run(At("2026-03-01T07:00:00Z"));
  // Down for a while; AdGuard Home goes on logging, nanoseconds included.
  agh.Push(FakeAGH::Entry("2026-03-01T02:00:03.999999999-05:00", "192.168.1.6", "b.example"));
  agh.Push(FakeAGH::Entry("2026-03-01T07:00:04Z", "192.168.1.6", "ads.example", "FilteredBlackList", "||ads.example^"));
  // Resuming from the store's newest row (07:00:02) copies the two later entries. The third run
  // resumes from 07:00:04 and adds nothing.
  run(logs->NewestTime(logstore::kDNS, 100000));
  run(logs->NewestTime(logstore::kDNS, 100000));  // and once more: nothing twice

  auto rows = logs->Search(logstore::kDNS, "", At("2026-03-01T00:00:00Z"), At("2026-03-02T00:00:00Z"), 100);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(logstore::AsStr(r[0]) + " " + logstore::AsStr(r[2]) + " " + logstore::AsStr(r[4]));
  // Search lists newest first. Both fractions longer than six digits are cut, not rounded:
  // .1234567 becomes .123456 and .999999999 becomes .999999.
  EXPECT_EQ(got, (std::vector<std::string>{"2026-03-01T07:00:04.000000Z ads.example blocked",
                                           "2026-03-01T07:00:03.999999Z b.example allowed",
                                           "2026-03-01T07:00:02.000000Z ads.example blocked",
                                           "2026-03-01T07:00:01.123456Z a.example allowed"}));
  EXPECT_TRUE(std::filesystem::exists(logs->filePath(logstore::kDNS, "2026-03-01", 0)));
  // Both blocked ads.example rows matched the rule indexed under 7, each counted once.
  EXPECT_EQ(hits.Snapshot(), (std::map<int64_t, uint64_t>{{7, 2}}));
}

}  // namespace
}  // namespace brx::workers
