// Row copies a change is taken back to, on a real database file: what a change deleted,
// changed or added among the kept rows is exactly as before afterwards, rowids included.
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/kept_rows.h"
#include "store/meta.h"

namespace brx::store::testing {
namespace {

TEST_F(StoreTest, KeptRowsPutBackUndoEveryKindOfChange) {
  Exec("INSERT INTO dns_client(id,name,identifier,identifier_type) VALUES(1,'tablet','192.168.1.50','ip')");
  Exec("INSERT INTO dns_client(id,name,identifier,identifier_type) VALUES(2,'tv','192.168.1.60','ip')");
  Exec("INSERT INTO dns_client(id,name,identifier,identifier_type) VALUES(3,'guest','192.168.1.70','ip')");
  KeptRows kept;
  {
    auto db = st->DB();
    kept = CopyRows(db, "dns_client", "", nullptr);
  }
  ASSERT_EQ(kept.rows.size(), 3u);
  EXPECT_EQ(AsInt(kept.rows[0][0]), 1);  // the rowid comes first

  // The change: one row renamed, one deleted, and a new row taking the deleted one's
  // unique identifier.
  Exec("UPDATE dns_client SET name='kids' WHERE id=1");
  Exec("DELETE FROM dns_client WHERE id=2");
  Exec("INSERT INTO dns_client(id,name,identifier,identifier_type) VALUES(9,'intruder','192.168.1.60','ip')");

  st->WithTx(Ctx(), [&](Tx& tx) { PutRowsBack(tx, kept); });
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_client"), 3);
  EXPECT_EQ(Text("SELECT name FROM dns_client WHERE id=1"), "tablet");
  EXPECT_EQ(Text("SELECT name FROM dns_client WHERE id=2"), "tv");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_client WHERE id=9"), 0);
}

TEST_F(StoreTest, KeptRowsOfOneValueLeaveTheOtherRowsAlone) {
  Exec("INSERT INTO dns_client_category(client_id,category,enabled) VALUES(1,'ads',1),(1,'adult',0),(2,'ads',1)");
  KeptRows kept;
  {
    auto db = st->DB();
    kept = CopyRows(db, "dns_client_category", "client_id", int64_t{1});
  }
  ASSERT_EQ(kept.rows.size(), 2u);
  Exec("DELETE FROM dns_client_category WHERE client_id=1 AND category='ads'");
  Exec("INSERT INTO dns_client_category(client_id,category,enabled) VALUES(1,'social',1)");
  Exec("UPDATE dns_client_category SET enabled=0 WHERE client_id=2");
  const int64_t first = Int("SELECT MAX(rowid) FROM dns_client_category") + 1;
  Exec("INSERT INTO dns_client_category(client_id,category,enabled) VALUES(3,'ads',1),(3,'adult',1)");

  st->WithTx(Ctx(), [&](Tx& tx) {
    DeleteRowids(tx, "dns_client_category", first, first + 1);
    PutRowsBack(tx, kept);
  });
  EXPECT_EQ(Text("SELECT group_concat(category||enabled, ',') FROM (SELECT category, enabled FROM "
                 "dns_client_category WHERE client_id=1 ORDER BY category)"),
            "ads1,adult0");
  EXPECT_EQ(Int("SELECT enabled FROM dns_client_category WHERE client_id=2"), 0);  // not kept, not touched
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_client_category WHERE client_id=3"), 0);
}

TEST_F(StoreTest, ReadMetaTellsAMissingValueFromAnEmptyOne) {
  auto db = st->DB();
  EXPECT_FALSE(ReadMeta(db, "kept_rows_probe"));
  WriteMeta(db, "kept_rows_probe", "");
  ASSERT_TRUE(ReadMeta(db, "kept_rows_probe"));
  EXPECT_EQ(*ReadMeta(db, "kept_rows_probe"), "");
  DeleteMeta(db, "kept_rows_probe");
  EXPECT_FALSE(ReadMeta(db, "kept_rows_probe"));
}

}  // namespace
}  // namespace brx::store::testing
