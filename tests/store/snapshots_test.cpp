// The snapshot list, a snapshot taken by hand, a snapshot's intent and the count, on a real
// database file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/snapshots.h"

namespace brx::store::testing {
namespace {

TEST_F(StoreTest, ManualSnapshotsAreStampedListedNewestFirstAndReadBack) {
  auto conn = st->DB();
  EXPECT_EQ(CountSnapshots(*st), 0);
  EXPECT_TRUE(NewestSnapshots(*st).empty());

  const int64_t first = AddManualSnapshot(conn, "2026-04-01T10:00:00Z", "before the move", "{\"a\":1}");
  EXPECT_EQ(Text("SELECT kind FROM config_snapshot WHERE id=?", {first}), "manual");
  EXPECT_EQ(Int("SELECT confirmed FROM config_snapshot WHERE id=?", {first}), 1);
  EXPECT_EQ(Int("SELECT schema_version FROM config_snapshot WHERE id=?", {first}), kCurrentSchemaVersion);
  EXPECT_EQ(SnapshotIntentJSON(*st, first), std::optional<std::string>("{\"a\":1}"));
  EXPECT_FALSE(SnapshotIntentJSON(*st, first + 1));

  // An unlabelled apply snapshot among more than a page of them.
  Exec(
      "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed) "
      "VALUES('2026-04-01T11:00:00Z',NULL,'{}','apply',0)");
  for (int i = 0; i < 100; ++i) AddManualSnapshot(conn, "2026-04-02T00:00:00Z", "n" + std::to_string(i), "{}");
  EXPECT_EQ(CountSnapshots(*st), 102);

  const auto list = NewestSnapshots(*st);
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().ID, 102);
  EXPECT_EQ(list.front().Label, "n99");
  EXPECT_EQ(list.back().ID, 3);
  AddManualSnapshot(conn, "2026-04-03T00:00:00Z", "", "{}");
  Exec("DELETE FROM config_snapshot WHERE id BETWEEN 3 AND 102");
  const auto rest = NewestSnapshots(*st);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[1].ID, 2);
  EXPECT_EQ(rest[1].CreatedUTC, "2026-04-01T11:00:00Z");
  EXPECT_EQ(rest[1].Label, "") << "NULL label";
  EXPECT_EQ(rest[1].Kind, "apply");
  EXPECT_EQ(rest[1].Confirmed, 0);
  EXPECT_EQ(rest[2].Label, "before the move");
  EXPECT_EQ(rest[2].Confirmed, 1);
}

}  // namespace
}  // namespace brx::store::testing
