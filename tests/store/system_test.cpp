// The API's own switches on single rows: the panic switch and the LAN address the live
// views read, on a real database file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/lan.h"
#include "store/system.h"

namespace brx::store::testing {
namespace {

TEST_F(StoreTest, PanicSwitchSetsAndClearsTheStoredFlag) {
  auto conn = st->DB();
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 0);
  SetPanicMode(conn, true);
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 1);
  EXPECT_EQ(st->LoadIntent(Ctx()).System.PanicMode, 1);
  SetPanicMode(conn, false);
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 0);
}

TEST_F(StoreTest, LanAddressReadsRowOneOrNothing) {
  auto db = st->DB();
  Exec("DELETE FROM lan_iface");
  EXPECT_FALSE(LanAddress(db));
  Exec("INSERT INTO lan_iface(id,address,prefix) VALUES(1,'192.168.10.1',24)");
  const auto lan = LanAddress(db);
  ASSERT_TRUE(lan);
  EXPECT_EQ(lan->Address, "192.168.10.1");
  EXPECT_EQ(lan->Prefix, 24);
}

}  // namespace
}  // namespace brx::store::testing
