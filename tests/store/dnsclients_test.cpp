// The per-device DNS profiles, services and categories and the DNS settings switches, on a
// real database file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/dnsclients.h"
#include "store/dnsconfig.h"

namespace brx::store::testing {
namespace {

TEST_F(StoreTest, ProfileClientIsAddedThenTakenOverByItsIdentifier) {
  auto db = st->DB();
  // The last two arguments are the safe-search and parental switches. A new row gets use_global 0
  // and enabled 1, and the call returns the new row id.
  const int64_t id = UpsertProfileClient(db, "kids-192.168.10.50", "192.168.10.50", "ip", 1, 1);
  EXPECT_GT(id, 0);
  EXPECT_EQ(Text("SELECT name||'|'||identifier_type||'|'||use_global||'|'||safe_search||'|'||parental||'|'||enabled "
                 "FROM dns_client WHERE id=?",
                 {id}),
            "kids-192.168.10.50|ip|0|1|1|1");
  // Turning use_global on and enabled off shows what the upsert resets.
  Exec("UPDATE dns_client SET use_global=1, enabled=0 WHERE id=?", {id});
  // The same identifier finds the same row and returns its id. The upsert renames the row and
  // writes both switches, puts use_global back to 0 and enabled back to 1, and leaves
  // identifier_type as first stored.
  EXPECT_EQ(UpsertProfileClient(db, "guest", "192.168.10.50", "cidr", 1, 0), id);
  EXPECT_EQ(Text("SELECT name||'|'||identifier_type||'|'||use_global||'|'||safe_search||'|'||parental||'|'||enabled "
                 "FROM dns_client WHERE id=?",
                 {id}),
            "guest|ip|0|1|0|1")
      << "the identifier's type stays as it was first stored";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_client"), 1);
}

TEST_F(StoreTest, ServicesAreReplacedPerProfileSwitchedPerClientAndListedPerClient) {
  auto db = st->DB();
  Exec("INSERT INTO dns_client(id,name,identifier,identifier_type) VALUES(5,'tablet','192.168.10.50','ip')");
  Exec("INSERT INTO dns_blocked_service(service,client_id,enabled) VALUES('tiktok',NULL,1),('youtube',5,1)");

  // ReplaceProfileServices swaps out all of the client's service rows. The existing per-client row
  // disappears, and the global row is untouched. The new rows come back in service-name order,
  // each enabled; an empty list clears them.
  ReplaceProfileServices(db, 5, {"snapchat", "discord"});
  auto mine = BlockedServicesOf(*st, 5);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Service, "discord");
  EXPECT_EQ(mine[0].Enabled, 1);
  EXPECT_EQ(mine[1].Service, "snapchat");
  ReplaceProfileServices(db, 5, {});
  EXPECT_TRUE(BlockedServicesOf(*st, 5).empty());

  st->WithTx(Ctx(), [&](Tx& tx) {
    // Client 0 addresses the global row, which is stored with a NULL client. Repeated switch and
    // category writes for the same key update the one row, so the last value wins.
    SetServiceSwitch(tx, "tiktok", 0, 0);
    SetServiceSwitch(tx, "tiktok", 5, 1);
    SetServiceSwitch(tx, "tiktok", 5, 0);
    SetClientCategory(tx, 5, "adult", 1);
    SetClientCategory(tx, 5, "adult", 0);
    SetClientCategory(tx, 5, "gambling", 1);
  });
  // BlockedServicesOf with client 0 lists the global rows.
  const auto global = BlockedServicesOf(*st, 0);
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].Service, "tiktok");
  EXPECT_EQ(global[0].Enabled, 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_blocked_service WHERE service='tiktok' AND client_id IS NULL"), 1)
      << "the global row keeps a NULL client";
  mine = BlockedServicesOf(*st, 5);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].Enabled, 0);
  EXPECT_EQ(Text("SELECT group_concat(category||'='||enabled, ',') FROM (SELECT * FROM dns_client_category "
                 "WHERE client_id=5 ORDER BY category)"),
            "adult=0,gambling=1");
}

TEST_F(StoreTest, DNSSettingsSwitchesAndTheBlockPageAnswer) {
  auto db = st->DB();
  // Safe search and parental control are written to dns_config row id 1 independently. Turning
  // parental off leaves safe search on.
  SetGlobalSafeSearch(db, 1);
  SetGlobalParental(db, 1);
  EXPECT_EQ(Text("SELECT safe_search||'|'||parental FROM dns_config WHERE id=1"), "1|1");
  SetGlobalParental(db, 0);
  EXPECT_EQ(Text("SELECT safe_search||'|'||parental FROM dns_config WHERE id=1"), "1|0");

  // The block-page answer sets block_response to custom_ip and stores the page address. Stopping
  // it goes back to nxdomain with a NULL address.
  AnswerBlocksWithPage(db, "192.168.10.1");
  EXPECT_EQ(Text("SELECT block_response||'|'||custom_block_ip FROM dns_config WHERE id=1"), "custom_ip|192.168.10.1");
  StopAnsweringBlocksWithPage(db);
  EXPECT_EQ(Text("SELECT block_response||'|'||COALESCE(custom_block_ip,'NULL') FROM dns_config WHERE id=1"),
            "nxdomain|NULL");
  // An answer the operator chose otherwise is not the block page's to undo.
  Exec("UPDATE dns_config SET block_response='refused' WHERE id=1");
  StopAnsweringBlocksWithPage(db);
  EXPECT_EQ(Text("SELECT block_response FROM dns_config WHERE id=1"), "refused");
}

}  // namespace
}  // namespace brx::store::testing
