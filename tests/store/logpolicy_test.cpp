// The log policy reads and the nightly snapshot against a real database file.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "fixture.h"
#include "store/logpolicy.h"
#include "store/meta.h"
#include "store/snapshots.h"

namespace brx::store::testing {
namespace {

// RetentionRows gives no order the test can rely on, so the rows are sorted by stream name first;
// a fresh database is seeded with these three streams.
TEST_F(StoreTest, LogPolicyReadsEveryStreamAndTheTrafficCap) {
  auto rows = RetentionRows(*st);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.Stream < b.Stream; });
  EXPECT_EQ(rows, (std::vector<LogRetention>{{"audit", 365, 128}, {"dns", 14, 512}, {"traffic", 30, 512}}));
  EXPECT_EQ(SizeCapsByStream(*st), (std::map<std::string, int64_t>{{"audit", 128}, {"dns", 512}, {"traffic", 512}}));

  Exec("UPDATE log_retention SET size_cap_mb=64 WHERE stream='traffic'");
  EXPECT_EQ(TrafficSizeCapMB(*st), 64);
  // With the traffic row gone, TrafficSizeCapMB is expected to give 0 rather than throw.
  Exec("DELETE FROM log_retention WHERE stream='traffic'");
  EXPECT_EQ(TrafficSizeCapMB(*st), 0);
}

TEST_F(StoreTest, LongestRetainDaysIsTheLongestStreamOrZeroWithoutOne) {
  EXPECT_EQ(LongestRetainDays(*st), 365);
  Exec("UPDATE log_retention SET retain_days=400 WHERE stream='dns'");
  EXPECT_EQ(LongestRetainDays(*st), 400);
  // With no streams at all, the longest is expected to be 0, not an error.
  Exec("DELETE FROM log_retention");
  EXPECT_EQ(LongestRetainDays(*st), 0);
}

TEST_F(StoreTest, SizeCapsLeaveOutARowThatDoesNotReadAsANumber) {
  // Column affinity keeps a text that is no number as text.
  Exec("UPDATE log_retention SET size_cap_mb='lots' WHERE stream='dns'");
  // The two reads handle the bad dns row differently: SizeCapsByStream drops just that stream,
  // while RetentionRows throws Error for the whole call.
  EXPECT_EQ(SizeCapsByStream(*st), (std::map<std::string, int64_t>{{"audit", 128}, {"traffic", 512}}));
  EXPECT_THROW(RetentionRows(*st), Error) << "the whole read fails, as its caller expects";
}

TEST_F(StoreTest, NightlySnapshotIsConfirmedAndCarriesTheSchemaVersion) {
  // Label and kind both read nightly, confirmed is 1, and schema_version is the current schema
  // version, 2.
  AddNightlySnapshot(Ctx(), *st, "2026-01-01T03:00:00Z", "{\"x\":1}");
  EXPECT_EQ(Text("SELECT created_utc||'|'||label||'|'||kind||'|'||confirmed||'|'||schema_version||'|'||intent_json "
                 "FROM config_snapshot"),
            "2026-01-01T03:00:00Z|nightly|nightly|1|2|{\"x\":1}");
}

// The second WriteMeta on the same key replaces the first inside one transaction, and a throw
// after a write rolls the write back, leaving the last committed value.
TEST_F(StoreTest, MetaWriteInsideATransactionUpsertsAndRollsBackWithIt) {
  st->WithTx(Ctx(), [](Tx& tx) {
    WriteMeta(tx, "geoip_last_cycle_utc", "2026-01-01T00:00:00Z");
    WriteMeta(tx, "geoip_last_cycle_utc", "2026-01-02T00:00:00Z");
  });
  EXPECT_EQ(st->GetMeta("geoip_last_cycle_utc"), "2026-01-02T00:00:00Z");
  EXPECT_THROW(st->WithTx(Ctx(),
                          [](Tx& tx) {
                            WriteMeta(tx, "geoip_last_cycle_utc", "lost");
                            throw Error("later step failed");
                          }),
               Error);
  EXPECT_EQ(st->GetMeta("geoip_last_cycle_utc"), "2026-01-02T00:00:00Z");
}

TEST_F(StoreTest, DeletedMetaValueReadsMissingAndADeleteOfNothingIsNoError) {
  st->SetMeta("block_page_text", "closed");
  {
    auto db = st->DB();
    DeleteMeta(db, "block_page_text");
    DeleteMeta(db, "never_set");
  }
  EXPECT_EQ(st->GetMeta("block_page_text"), std::nullopt);
  // schema_version lives in the same meta table, so it still reading as current shows the deletes
  // touched nothing but their own key.
  EXPECT_EQ(st->SchemaVersionInt(), kCurrentSchemaVersion) << "only the named key goes";
}

}  // namespace
}  // namespace brx::store::testing
