// The WireGuard identity, peer and pairing-window statements against a real database file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/peers.h"

namespace brx::store::testing {
namespace {

// CreateVPNIdentity returns how many rows it wrote: 1 on the first call and 0 on the second, whose
// keys are dropped, as the stored public key shows.
TEST_F(StoreTest, IdentityIsMadeOnceAndSwitchedOnByPairing) {
  EXPECT_FALSE(HasVPNIdentity(*st));
  EXPECT_EQ(CreateVPNIdentity(Ctx(), *st, "cHJpdg==", "cHVi"), 1);
  EXPECT_TRUE(HasVPNIdentity(*st));
  EXPECT_EQ(CreateVPNIdentity(Ctx(), *st, "b3RoZXI=", "b3RoZXI="), 0);
  // Listen port, enabled 0, topology and is_hub come from the store, not from the call, so the row
  // starts switched off.
  EXPECT_EQ(Text("SELECT public_key||'|'||listen_port||'|'||enabled||'|'||topology||'|'||is_hub FROM vpn_identity"),
            "cHVi|51820|0|hub_spoke|0");
  {
    // EnableVPNIdentity takes a DB handle rather than the store, and the block ends the handle
    // before the check.
    auto db = st->DB();
    EnableVPNIdentity(db);
  }
  EXPECT_EQ(Int("SELECT enabled FROM vpn_identity WHERE id=1"), 1);
}

// The second upsert carries the same public key, so it updates the one row's endpoint and subnets
// but keeps the first name.
TEST_F(StoreTest, PairedPeerIsInsertedThenUpdatedByKeyKeepingItsName) {
  VPNPeer p;
  p.Name = "site-203-0-113-9";
  p.PublicKey = "a2V5";
  p.EndpointHost = "203.0.113.9";
  p.EndpointPort = 51820;
  p.RemoteSubnets = "10.20.0.0/16";
  p.PairedUTC = "2026-01-01T00:00:00Z";
  st->WithTx(Ctx(), [&](Tx& tx) { UpsertPairedPeer(tx, p); });
  p.Name = "site-other";
  p.EndpointHost = "203.0.113.10";
  p.EndpointPort = 51999;
  p.RemoteSubnets = "10.30.0.0/16";
  st->WithTx(Ctx(), [&](Tx& tx) { UpsertPairedPeer(tx, p); });

  EXPECT_EQ(Int("SELECT COUNT(*) FROM vpn_peer"), 1);
  // keepalive, acl_enabled and enabled are never set on p, so these values come from the upsert or
  // the schema.
  EXPECT_EQ(Text("SELECT keepalive||'|'||acl_enabled||'|'||enabled||'|'||endpoint_port FROM vpn_peer"), "25|0|1|51999");
  {
    auto db = st->DB();
    EXPECT_EQ(PeerNameByKey(db, "a2V5"), "site-203-0-113-9");
    EXPECT_EQ(PeerNameByKey(db, "bm9uZQ=="), std::nullopt);
    const auto keys = PeerKeys(db);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].RemoteSubnets, "10.30.0.0/16");
  }
  const auto status = PeerStatuses(*st);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].EndpointHost, "203.0.113.10");
  EXPECT_EQ(status[0].LastHandshake, "") << "NULL reads as empty";
  EXPECT_EQ(status[0].PairedUTC, "2026-01-01T00:00:00Z");
}

// Only an open window can be consumed or closed, and expiry counts the windows still open and
// moves them to expired.
TEST_F(StoreTest, PairingWindowsCloseOnlyWhileOpen) {
  const int64_t a = OpenPairingWindow(Ctx(), *st, "hash-a", "2026-01-01T00:00:00Z", "2026-01-01T00:10:00Z");
  const int64_t b = OpenPairingWindow(Ctx(), *st, "hash-b", "2026-01-01T00:01:00Z", "2026-01-01T00:11:00Z");
  const int64_t c = OpenPairingWindow(Ctx(), *st, "hash-c", "2026-01-01T00:02:00Z", "2026-01-01T00:12:00Z");
  EXPECT_LT(a, b);
  EXPECT_EQ(Text("SELECT state||'|'||attempts||'|'||code_hash FROM vpn_pairing WHERE id=?", {a}), "open|0|hash-a");

  CountPairingAttempt(Ctx(), *st, a);
  CountPairingAttempt(Ctx(), *st, a);
  EXPECT_EQ(Int("SELECT attempts FROM vpn_pairing WHERE id=?", {a}), 2);

  st->WithTx(Ctx(), [&](Tx& tx) {
    // The first consume moves a out of open, so the second, in the same transaction, finds nothing
    // to change and returns false.
    EXPECT_TRUE(ConsumePairingWindow(tx, a));
    EXPECT_FALSE(ConsumePairingWindow(tx, a)) << "consumed once";
  });
  ClosePairingWindow(Ctx(), *st, a, "aborted");
  EXPECT_EQ(Text("SELECT state FROM vpn_pairing WHERE id=?", {a}), "consumed") << "a closed window keeps its state";
  ClosePairingWindow(Ctx(), *st, b, "aborted");
  EXPECT_EQ(Text("SELECT state FROM vpn_pairing WHERE id=?", {b}), "aborted");

  // By now a is consumed and b aborted, so only c is still open: the first sweep expires one
  // window and the second finds none.
  EXPECT_EQ(ExpireOpenPairingWindows(Ctx(), *st), 1);
  EXPECT_EQ(Text("SELECT state FROM vpn_pairing WHERE id=?", {c}), "expired");
  EXPECT_EQ(ExpireOpenPairingWindows(Ctx(), *st), 0);
}

}  // namespace
}  // namespace brx::store::testing
