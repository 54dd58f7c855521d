// The blocked-address and metric-sample reads and writes against a real database file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/blocks.h"
#include "store/metrics.h"

namespace brx::store::testing {
namespace {

// Builds an auto-block candidate with a fixed reason and three hits. An omitted expiry is the
// empty string, which the store keeps as a NULL expires_utc, as the check on the first auto
// address below shows.
BlockedIP Auto(const char* address, const char* created, const char* expires = "") {
  BlockedIP b;
  b.Address = address;
  b.Reason = "syn flood";
  b.Hits = 3;
  b.CreatedUTC = created;
  b.ExpiresUTC = expires;
  return b;
}

TEST_F(StoreTest, AutoBlocksAreAddedOnceAndNeverTouchAManualRow) {
  // The manual row goes in by raw SQL so that AddAutoBlock meets an address it must not claim. The
  // 0 return and the unchanged "manual" source show that a manual row wins over an auto block for
  // the same address.
  Exec(
      "INSERT INTO blocked_ip(address,source,reason,hits,created_utc) VALUES('198.51.100.7','manual','own',1,"
      "'2026-01-01T00:00:00Z')");
  EXPECT_EQ(AddAutoBlock(Ctx(), *st, Auto("198.51.100.7", "2026-01-02T00:00:00Z")), 0);
  EXPECT_EQ(Text("SELECT source FROM blocked_ip WHERE address='198.51.100.7'"), "manual");

  EXPECT_EQ(AddAutoBlock(Ctx(), *st, Auto("203.0.113.1", "2026-01-02T00:00:00Z")), 1);
  EXPECT_EQ(AddAutoBlock(Ctx(), *st, Auto("203.0.113.2", "2026-01-03T00:00:00Z", "2026-01-03T01:00:00Z")), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM blocked_ip WHERE address='203.0.113.1' AND expires_utc IS NULL"), 1)
      << "no expiry is NULL";
  EXPECT_EQ(CountBlocksOf(*st, "203.0.113.1"), 1);
  EXPECT_EQ(CountBlocksOf(*st, "203.0.113.9"), 0);

  // Three rows: one manual and two auto. CountAutoBlocksSince counts only rows created after the
  // bound, so the row created exactly at the bound is left out and only the later one counts.
  EXPECT_EQ(CountBlocks(*st), 3);
  EXPECT_EQ(CountAutoBlocks(*st), 2);
  EXPECT_EQ(CountManualBlocks(*st), 1);
  EXPECT_EQ(CountAutoBlocksSince(*st, "2026-01-02T00:00:00Z"), 1);

  // RaiseAutoBlockHits only ever raises: 10 replaces 3, then 4 is below 10 and changes nothing.
  // The manual row keeps its 1 hit even when offered 99.
  RaiseAutoBlockHits(*st, "203.0.113.1", 10);
  RaiseAutoBlockHits(*st, "203.0.113.1", 4);    // lower: kept
  RaiseAutoBlockHits(*st, "198.51.100.7", 99);  // manual: left
  EXPECT_EQ(Int("SELECT hits FROM blocked_ip WHERE address='203.0.113.1'"), 10);
  EXPECT_EQ(Int("SELECT hits FROM blocked_ip WHERE address='198.51.100.7'"), 1);

  // The first entry is the first auto address added: its hits were raised to 10, and its NULL
  // expiry reads back as the empty string.
  EXPECT_EQ(AutoBlockAddresses(*st), (std::vector<std::string>{"203.0.113.1", "203.0.113.2"}));
  const auto rows = AutoBlocks(*st);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Hits, 10);
  EXPECT_EQ(rows[0].ExpiresUTC, "");
  EXPECT_EQ(rows[1].ExpiresUTC, "2026-01-03T01:00:00Z");
  EXPECT_EQ(rows[1].Reason, "syn flood");

  // RemoveAutoBlock returns the number of auto rows deleted. Afterwards two rows remain: the
  // manual row and the second auto row.
  EXPECT_EQ(RemoveAutoBlock(Ctx(), *st, "198.51.100.7"), 0) << "a manual row is not the mirror's";
  EXPECT_EQ(RemoveAutoBlock(Ctx(), *st, "203.0.113.1"), 1);
  EXPECT_EQ(CountBlocks(*st), 2);
}

TEST_F(StoreTest, PromotedBlockBecomesManualAndPermanentWithItsReasonMarked) {
  // This auto row gets id 1, and the raw insert below gets id 2, with a NULL reason. No row has id
  // 3.
  ASSERT_EQ(AddAutoBlock(Ctx(), *st, Auto("203.0.113.5", "2026-01-02T00:00:00Z", "2026-01-02T01:00:00Z")), 1);
  Exec("INSERT INTO blocked_ip(address,source,reason,hits,created_utc) VALUES('203.0.113.6','auto',NULL,0,'x')");
  // PromoteBlockToManual returns 1 for each row it promotes and 0 for an id with no row. Promotion
  // sets the source to manual, clears the expiry and appends " [promoted]" to the reason. A NULL
  // reason leaves only the suffix, leading space included.
  st->WithTx(Ctx(), [&](Tx& tx) {
    EXPECT_EQ(PromoteBlockToManual(tx, 1), 1);
    EXPECT_EQ(PromoteBlockToManual(tx, 2), 1);
    EXPECT_EQ(PromoteBlockToManual(tx, 3), 0);
  });
  EXPECT_EQ(Text("SELECT source||'|'||COALESCE(expires_utc,'NULL')||'|'||reason FROM blocked_ip WHERE id=1"),
            "manual|NULL|syn flood [promoted]");
  EXPECT_EQ(Text("SELECT reason FROM blocked_ip WHERE id=2"), " [promoted]") << "a NULL reason";
  // Both auto rows were promoted, so no auto address is left.
  EXPECT_TRUE(AutoBlockAddresses(*st).empty());
}

TEST_F(StoreTest, NewestBlocksAreTheTwentyLatestOfAnySource) {
  // Twenty-five rows, one second apart. Even i is auto and odd i is manual, so i=24 is auto and
  // i=23 is manual.
  for (int i = 0; i < 25; ++i)
    Exec("INSERT INTO blocked_ip(address,source,hits,created_utc) VALUES(?,?,0,?)",
         {"203.0.113." + std::to_string(i), std::string(i % 2 ? "manual" : "auto"),
          fmt::format("2026-01-01T00:00:{:02}Z", i)});
  // NewestBlocks returns at most twenty rows, newest created first, of either source. That runs
  // from i=24 down to i=5, so rows i=0..4 are cut.
  const auto rows = NewestBlocks(*st);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows.front().Address, "203.0.113.24");
  EXPECT_EQ(rows.front().Source, "auto");
  EXPECT_EQ(rows.back().Address, "203.0.113.5");
  EXPECT_EQ(rows[1].Source, "manual");
}

TEST_F(StoreTest, AutoBlockMinutesReadsTheAttackSettings) {
  // AutoBlockMinutes reads auto_block_minutes from the attack settings row with id 1. With the
  // table emptied it returns 0 rather than failing.
  Exec("UPDATE attack_protection SET auto_block_minutes=45 WHERE id=1");
  EXPECT_EQ(AutoBlockMinutes(*st), 45);
  Exec("DELETE FROM attack_protection");
  EXPECT_EQ(AutoBlockMinutes(*st), 0);
}

TEST_F(StoreTest, MetricSamplesReadNewestFirstAndThinToOnePerMinute) {
  // Three samples in one old minute, one in another, one recent.
  const char* times[] = {"2026-01-01T10:00:05Z", "2026-01-01T10:00:15Z", "2026-01-01T10:00:25Z", "2026-01-01T10:01:05Z",
                         "2026-01-05T00:00:00Z"};
  int64_t n = 0;
  // Braced initializers evaluate left to right, so ++n runs before the later n terms in the same
  // list. Sample k then gets rx k*100, tx k*10, conntrack k, autoblocks 2 and syn drops 9.
  for (const char* t : times) AddMetricSample(Ctx(), *st, {t, ++n * 100, n * 10, n, 2, 9});
  EXPECT_EQ(Text("SELECT granularity FROM metric_sample WHERE id=1"), "raw");
  EXPECT_EQ(Int("SELECT syn_drops FROM metric_sample WHERE id=1"), 9);

  // The two latest samples, newest first: sample 5, then sample 4.
  const auto newest = NewestMetricSamples(*st, 2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].TsUTC, "2026-01-05T00:00:00Z");
  EXPECT_EQ(newest[0].RxBytes, 500);
  EXPECT_EQ(newest[1].TxBytes, 40);
  EXPECT_EQ(newest[1].Conntrack, 4);
  EXPECT_EQ(newest[1].Autoblocks, 2);

  // Thinning keeps one raw sample per minute before the bound. Of ids 1-3 (all in one minute) only
  // id 1 stays, id 4 is alone in its minute, and id 5 lies after the bound. The delete then
  // removes everything before the bound.
  st->WithTx(Ctx(), [](Tx& tx) { ThinRawMetricSamplesBefore(tx, "2026-01-02T00:00:00Z"); });
  EXPECT_EQ(Text("SELECT group_concat(id) FROM (SELECT id FROM metric_sample ORDER BY id)"), "1,4,5");
  st->WithTx(Ctx(), [](Tx& tx) { DeleteMetricSamplesBefore(tx, "2026-01-02T00:00:00Z"); });
  EXPECT_EQ(Text("SELECT group_concat(id) FROM metric_sample"), "5");
}

}  // namespace
}  // namespace brx::store::testing
