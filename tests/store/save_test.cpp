/*
 * Checks Store's intent save, its restores from JSON snapshots and backups, the GeoIP CIDR cache
 * and demo seeding, all against the fixture's database file. Each test writes through Store and
 * then reads columns back with the fixture's Text and Int helpers, or changes rows behind Store's
 * back with Exec. The checks cover defaults and NULLs, rows kept when the intent leaves a member
 * out, and whole writes undone when any part fails. The last test saves from a second Store opened
 * on the same path while the first one loads.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/error.h"
#include "fixture.h"
#include "store/demo.h"

namespace brx::store::testing {
namespace {

// Zero and empty values are replaced on save. Cache size 0 becomes 64, refresh hours 0 become 1,
// an empty block response becomes nxdomain, an empty feed kind becomes adblock, prefix 0 becomes
// 24, dns_refresh_hours -3 becomes 24 and conntrack_max 0 becomes 262144.
TEST_F(StoreTest, SaveAppliesDefaultsFloorsAndNulls) {
  Intent in = SampleIntent();
  in.DNSConfig.CacheSizeMB = 0;
  in.DNSConfig.DefaultRefreshHours = 0;
  in.DNSConfig.BlockResponse = "";
  in.DNSFeeds[1].RefreshHours = 0;
  in.DNSFeeds[1].Kind = "";
  in.DNSRules[0].CreatedUTC = "";
  in.LanSubnets[0].Prefix = 0;
  in.System.DNSRefreshHours = -3;
  in.System.ConntrackMax = 0;
  in.Shaping.WanUpKbit = 0;
  in.PortForwards[0].Note = "";
  st->SaveIntent(Ctx(), in);
  EXPECT_EQ(Text("SELECT block_response||':'||cache_size_mb||':'||default_refresh_hours FROM dns_config"),
            "nxdomain:64:1");
  EXPECT_EQ(Text("SELECT kind||':'||refresh_hours FROM dns_feed WHERE id=100"), "adblock:1");
  // An empty created_utc is filled with a stamp. Only its length, 20 characters, is checked,
  // because the value depends on the clock.
  EXPECT_EQ(Text("SELECT created_utc FROM dns_rule WHERE id=1").size(), 20u);
  EXPECT_EQ(Int("SELECT prefix FROM lan_subnet WHERE id=1"), 24);
  EXPECT_EQ(Text("SELECT dns_refresh_hours||':'||conntrack_max FROM system_settings"), "24:262144");
  // A zero kbit rate and an empty note are stored as NULL rather than as 0 or empty text. The next
  // two checks show other SampleIntent rows reading back as NULL too.
  EXPECT_EQ(Text("SELECT COALESCE(wan_up_kbit,'null') FROM shaping_config"), "null");
  EXPECT_EQ(Text("SELECT COALESCE(note,'null') FROM port_forward WHERE id=1"), "null");
  EXPECT_EQ(Text("SELECT COALESCE(gateway,'null') FROM wan_ip WHERE id=2"), "null");
  EXPECT_EQ(Text("SELECT COALESCE(client_id,'null') FROM dns_blocked_service WHERE service='tiktok'"), "null");

  // -5 is stored as given, so the 64 default replaces only zero and is not a floor on the cache
  // size.
  in.DNSConfig.CacheSizeMB = -5;
  st->SaveIntent(Ctx(), in);
  EXPECT_EQ(Int("SELECT cache_size_mb FROM dns_config"), -5);
}

// SaveIntent updates only what the intent carries. Blank LAN address and key fields keep the
// stored values, the short listener, alert and retention lists change only the keys they name, and
// empty admin and blocked-IP lists leave those tables alone.
TEST_F(StoreTest, SaveLeavesWhatTheIntentDoesNotName) {
  st->SaveIntent(Ctx(), SampleIntent());
  Exec("INSERT INTO admin_user(id,username,pw_hash,created_utc) VALUES(1,'root','h','t')");
  Exec("INSERT INTO blocked_ip(id,address,source,created_utc) VALUES(1,'203.0.113.5','manual','t')");
  Intent in = SampleIntent();
  in.Lan.Address = "";
  in.VPNIdentity.PublicKey = "";
  in.VPNIdentity.PrivateKey = "other";
  in.MgmtListeners = {{"lan", 0, 80, 0, 5}};
  in.AlertRules = {{"wan_down", 1}};
  in.LogRetention = {{"dns", 3, 16}};
  in.AdminUsers = {};
  in.BlockedIPs = {};
  st->SaveIntent(Ctx(), in);
  EXPECT_EQ(Text("SELECT address FROM lan_iface"), "192.168.10.1");
  // Neither the new private key "other" nor the empty public key reaches the stored identity row.
  EXPECT_EQ(Text("SELECT private_key FROM vpn_identity"), "cHJpdmF0ZQ==");
  // The wan listener is absent from the new list, yet its row stays, while the lan one takes port
  // 80.
  EXPECT_EQ(Text("SELECT port||':'||rate_limit FROM mgmt_listener WHERE iface='wan'"), "9443:3");
  EXPECT_EQ(Int("SELECT port FROM mgmt_listener WHERE iface='lan'"), 80);
  EXPECT_EQ(Int("SELECT enabled FROM alert_rule WHERE event='disk_high'"), 1);
  EXPECT_EQ(Int("SELECT enabled FROM alert_rule WHERE event='wan_down'"), 1);
  EXPECT_EQ(Int("SELECT retain_days FROM log_retention WHERE stream='audit'"), 400);
  EXPECT_EQ(Int("SELECT retain_days FROM log_retention WHERE stream='dns'"), 3);
  // Rows inserted outside the intent survive a save whose lists for them are empty.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM admin_user"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM blocked_ip"), 1);
}

// Client 7 is a client the intent does not contain. Its per-client rows are dropped without an
// error, and the count of two shows the rest of the save was still written.
TEST_F(StoreTest, PerClientRowsOfMissingClientsAreDropped) {
  Intent in = SampleIntent();
  in.DNSBlockedServices.push_back({"netflix", 7, 1});
  in.DNSClientCategories.push_back({7, "ads", 1});
  st->SaveIntent(Ctx(), in);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_blocked_service WHERE client_id=7"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_client_category WHERE client_id=7"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_blocked_service"), 2);
}

// Each case throws Error from SaveIntent, and the loaded JSON must then match the snapshot taken
// before.
TEST_F(StoreTest, ABrokenSaveChangesNothing) {
  st->SaveIntent(Ctx(), SampleIntent());
  std::string before = st->LoadIntent(Ctx()).JSON();
  struct Case {
    const char* name;
    std::function<void(Intent&)> breakIt;
  } cases[] = {
      {"duplicate address", [](Intent& in) { in.WanIPs[1].Address = in.WanIPs[0].Address; }},
      {"forward to a missing address", [](Intent& in) { in.PortForwards[0].WanIPID = 99; }},
      {"acl of a missing peer", [](Intent& in) { in.VPNACLs[0].PeerID = 42; }},
      {"empty geoip mode", [](Intent& in) { in.Geoip.Mode = ""; }},
      {"bad protocol", [](Intent& in) { in.PortForwards[1].Proto = "icmp"; }},
      {"missing system member", [](Intent& in) { in.System = SystemSettings{}; }},
  };
  for (const auto& c : cases) {
    Intent in = SampleIntent();
    // These two edits are valid on their own. Any part of them written before the failure would
    // make the loaded JSON differ from before.
    in.Lan.Address = "10.99.0.1";
    in.DNSFeeds.clear();
    c.breakIt(in);
    EXPECT_THROW(st->SaveIntent(Ctx(), in), Error) << c.name;
    EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), before) << c.name;
  }
}

// A snapshot without DNS members gets the store's feed catalog back: 51 catalog feeds, 9 enabled,
// no others, and two threat feeds. Restoring the full snapshot then brings back feed 5's disabled
// state.
TEST_F(StoreTest, RestoreOfASnapshotWithoutFeedsPutsTheCatalogBack) {
  st->SaveIntent(Ctx(), SampleIntent());
  Exec("UPDATE dns_feed SET enabled=0 WHERE id=5");
  std::string snapshot = st->LoadIntent(Ctx()).JSON();

  // An old snapshot: no DNS members at all, and null lists.
  st->RestoreFromJSON(Ctx(), R"({"wan_ips": null, "geoip": {"id": 1, "enabled": 0, "mode": "allow",
      "direction": "inbound"}, "system": {"ipv6_mode": "block", "dns_block_resp": "nxdomain",
      "ntp_server": "pool.ntp.org", "patch_mode": "manual"}})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed"), 51);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE enabled=1"), 9);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_feed WHERE is_catalog=0"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM threat_ip_feed"), 2);
  // A null list empties its table, and here the forwards go with the WAN addresses. A member that
  // is absent, like lan, leaves its row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM wan_ip"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM port_forward"), 0);
  EXPECT_EQ(Text("SELECT address FROM lan_iface"), "192.168.10.1");  // no lan member: row kept

  st->RestoreFromJSON(Ctx(), snapshot);
  EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), snapshot);
  EXPECT_EQ(Int("SELECT enabled FROM dns_feed WHERE id=5"), 0);

  // Unparseable text writes nothing.
  EXPECT_THROW(st->RestoreFromJSON(Ctx(), "{\"wan_ips\": ["), Error);
  EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), snapshot);
}

// Administrators in a backup are matched by username. An existing user keeps its id and
// created_utc but takes the hash, TOTP fields and role from the file. A new user gets the next
// free id, and a user without a hash is skipped.
TEST_F(StoreTest, BackupRestoreUpsertsAdministrators) {
  Exec("INSERT INTO admin_user(id,username,pw_hash,totp_secret,totp_enabled,role,created_utc) "
       "VALUES(3,'alice','old',NULL,0,'admin','2025-01-01T00:00:00Z'),(4,'carol','c',NULL,0,'admin','t')");
  Intent in = SampleIntent();
  in.AdminUsers = {{9, "alice", "new-hash", "JBSWY3DP", 1, "readonly", "2026-06-06T00:00:00Z"},
                   {9, "bob", "bob-hash", "", 0, "admin", "2026-06-06T00:00:00Z"},
                   {10, "nohash", "", "", 0, "admin", "t"}};
  st->RestoreBackupFromJSON(Ctx(), in.JSON());
  EXPECT_EQ(Text("SELECT id||':'||pw_hash||':'||totp_secret||':'||totp_enabled||':'||role||':'||created_utc "
                 "FROM admin_user WHERE username='alice'"),
            "3:new-hash:JBSWY3DP:1:readonly:2025-01-01T00:00:00Z");
  // The file's id 9 is not used. Bob gets 5, one past carol's 4, and his empty TOTP secret is
  // stored as NULL.
  EXPECT_EQ(Text("SELECT id||':'||COALESCE(totp_secret,'null') FROM admin_user WHERE username='bob'"), "5:null");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM admin_user WHERE username='nohash'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM admin_user WHERE username='carol'"), 1);
  // Two WAN rows show that the rest of the intent is restored along with the users.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM wan_ip"), 2);
}

TEST_F(StoreTest, BackupRestoreIsAllOrNothing) {
  st->SaveIntent(Ctx(), SampleIntent());
  Exec("INSERT INTO admin_user(id,username,pw_hash,role,created_utc) VALUES(1,'alice','old','admin','t')");
  Exec("INSERT INTO blocked_ip(address,source,created_utc) VALUES('203.0.113.9','manual','t')");
  std::string before = st->LoadIntent(Ctx()).JSON();
  Intent in = SampleIntent();
  in.WanIPs.pop_back();
  in.PortForwards.pop_back();
  in.Lan.Address = "10.77.0.1";
  // Eve's empty role is what makes the restore throw. The WAN, LAN, user and blocked-IP changes
  // before it must all be undone.
  in.AdminUsers = {{1, "alice", "new", "", 0, "admin", "t"}, {2, "eve", "h", "", 0, "", "t"}};  // empty role
  in.BlockedIPs = {{0, "198.51.100.7", "manual", "from the file", 0, "t", ""}};
  // Setting the meta value first lets the test see that the operator settings passed in the
  // failing call are rolled back too.
  st->SetMeta("product_name", "Before");
  EXPECT_THROW(st->RestoreBackupFromJSON(Ctx(), in.JSON(), {{"DE", {"10.0.0.0/8"}}},
                                         OperatorSettings{{"product_name", "After"}}),
               Error);
  EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), before);
  EXPECT_EQ(Text("SELECT pw_hash FROM admin_user WHERE username='alice'"), "old");
  EXPECT_EQ(Text("SELECT group_concat(address) FROM blocked_ip"), "203.0.113.9");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM geoip_cidr"), 0);
  EXPECT_EQ(st->GetMeta("product_name"), "Before");
}

// A backup brings the manual blocks and the operator settings, and never another box's
// identity: a box keeps its own WireGuard key pair, and one without a pair yet takes none.
TEST_F(StoreTest, BackupRestoreKeepsTheBoxsOwnKeyPair) {
  Intent file = SampleIntent();
  file.VPNIdentity = {1, "b3RoZXItcHJpdmF0ZQ==", "b3RoZXItcHVibGlj", 51999, 1, "mesh", 0};
  file.BlockedIPs = {{4, "198.51.100.7", "manual", "scanner", 3, "2026-01-02T00:00:00Z", ""},
                     {5, "198.51.100.8", "auto", "attack", 1, "2026-01-02T00:00:00Z", ""}};
  // not_a_setting is not a known setting, so GetMeta finds nothing for it after the restore.
  const OperatorSettings settings{{"product_name", "Edge"}, {"ssh_password_login", "0"}, {"not_a_setting", "x"}};

  // A fresh box: no key pair yet, so the file's stays out and the start makes one.
  st->RestoreBackupFromJSON(Ctx(), file.JSON(), {}, settings);
  // The fresh box has no identity row, and the file's keys are not inserted. Of the blocks, only
  // the manual one arrives, with its reason and hit count from the file.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM vpn_identity WHERE public_key='b3RoZXItcHVibGlj'"), 0);
  EXPECT_EQ(Text("SELECT group_concat(address||':'||source||':'||reason||':'||hits) FROM blocked_ip"),
            "198.51.100.7:manual:scanner:3");
  EXPECT_EQ(st->GetMeta("product_name"), "Edge");
  EXPECT_EQ(st->GetMeta("ssh_password_login"), "0");
  EXPECT_EQ(st->GetMeta("not_a_setting"), std::nullopt);

  // A box with its own pair keeps it and takes the rest of the row from the file.
  Exec("INSERT INTO vpn_identity(id,private_key,public_key) VALUES(1,'b3duLXByaXZhdGU=','b3duLXB1YmxpYw==') "
       "ON CONFLICT(id) DO UPDATE SET private_key=excluded.private_key,public_key=excluded.public_key");
  st->SetMeta("mgmt_hostnames", "old.example");
  // The box's own keys stay, while listen port and topology come from the file's identity row.
  st->RestoreBackupFromJSON(Ctx(), file.JSON(), {}, OperatorSettings{{"product_name", "Edge"}});
  EXPECT_EQ(Text("SELECT private_key||':'||public_key||':'||listen_port||':'||topology FROM vpn_identity"),
            "b3duLXByaXZhdGU=:b3duLXB1YmxpYw==:51999:mesh");
  // The file's settings replace the box's: one the file leaves out takes its default.
  EXPECT_EQ(st->GetMeta("mgmt_hostnames"), std::nullopt);
  EXPECT_EQ(st->GetMeta("ssh_password_login"), std::nullopt);

  // An older file, without settings, leaves the box's as they are.
  st->SetMeta("mgmt_hostnames", "kept.example");
  // With no settings argument, the box's meta values are left as they are.
  st->RestoreBackupFromJSON(Ctx(), file.JSON());
  EXPECT_EQ(st->GetMeta("mgmt_hostnames"), "kept.example");
  EXPECT_EQ(st->GetMeta("product_name"), "Edge");
}

// An empty map saves nothing. Each save replaces only the countries it names, so DE survives the
// save of IN and FR. A country's list is stored sorted and without duplicates, and an empty list
// leaves no entry: FR is never stored and DE is removed.
TEST_F(StoreTest, GeoipCIDRCache) {
  EXPECT_TRUE(st->GeoipCIDRCache(Ctx()).empty());
  st->SaveGeoipCIDRCache(Ctx(), {});
  st->SaveGeoipCIDRCache(Ctx(), {{"IN", {"10.1.0.0/16", "10.0.0.0/16"}}, {"DE", {"10.9.0.0/16"}}});
  st->SaveGeoipCIDRCache(Ctx(), {{"IN", {"10.3.0.0/16", "10.3.0.0/16", "10.2.0.0/16"}}, {"FR", {}}});
  auto cache = st->GeoipCIDRCache(Ctx());
  EXPECT_EQ(cache, (std::map<std::string, std::vector<std::string>>{{"DE", {"10.9.0.0/16"}},
                                                                    {"IN", {"10.2.0.0/16", "10.3.0.0/16"}}}));
  st->SaveGeoipCIDRCache(Ctx(), {{"DE", {}}});
  EXPECT_EQ(st->GeoipCIDRCache(Ctx()).count("DE"), 0u);
}

// Seeding twice gives the same intent as seeding once, and a forward the operator put on demo
// address 1 survives the second seed.
TEST_F(StoreTest, SeedDemoTwiceKeepsTheOperatorsForwards) {
  SeedDemo(*st, Ctx());
  auto first = st->LoadIntent(Ctx()).JSON();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM wan_ip"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM port_forward"), 2);
  EXPECT_EQ(Text("SELECT address||'/'||prefix FROM lan_iface"), "10.10.0.1/24");
  EXPECT_EQ(Text("SELECT username||':'||role FROM admin_user WHERE id=1"), "admin:admin");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM geoip_config WHERE enabled=1"), 1);

  // The operator adds a forward on the demo's primary address; a second seed keeps it.
  Exec("INSERT INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port) VALUES(7,1,'udp','53','10.10.0.5','53')");
  SeedDemo(*st, Ctx());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM port_forward WHERE id=7"), 1);
  Exec("DELETE FROM port_forward WHERE id=7");
  EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), first);
}

// The second demo WAN insert fails on the unique address. The Error text starts with that
// statement and ends with SQLite's message, and the count of one shows the first demo insert was
// rolled back.
TEST_F(StoreTest, SeedDemoFailureNamesTheStatementAndRollsBack) {
  Exec("INSERT INTO wan_ip(id,address) VALUES(5,'203.0.113.11')");  // takes the second demo address
  try {
    SeedDemo(*st, Ctx());
    FAIL() << "seed succeeded";
  } catch (const Error& e) {
    std::string msg = e.what();
    // rfind from position 0 returning 0 is a prefix test on the message.
    EXPECT_EQ(msg.rfind("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(2,", 0), 0u) << msg;
    EXPECT_NE(msg.find(": UNIQUE constraint failed: wan_ip.address"), std::string::npos) << msg;
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM wan_ip"), 1);
}

// A save running beside a load is seen whole or not at all, even from another connection
// (as the daemon and a one-shot command are).
TEST_F(StoreTest, LoadNeverSeesHalfASave) {
  // The second Store on the same path gives the writer its own connection, apart from the loads
  // run through st.
  auto other = Store::Open(Path());
  Intent a = SampleIntent();
  Intent b = SampleIntent();
  b.WanIPs = {{1, "192.0.2.1", 30, "192.0.2.2", 1}};
  b.PortForwards = {{5, 1, "tcp", "22", "10.0.0.2", "22", 0, 1, "ssh"}};
  b.System.NtpServer = "b.example";
  st->SaveIntent(Ctx(), a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Even turns save b and odd turns save a, so the stored intent keeps switching between the
    // two.
    for (int i = 0; !stop; ++i) other->SaveIntent(Ctx(), i % 2 ? a : b);
  });
  int torn = 0;
  for (int i = 0; i < 200; ++i) {
    Intent in = st->LoadIntent(Ctx());
    bool isB = in.System.NtpServer == "b.example";
    // b has one WAN IP, one forward and its own NTP server, while SampleIntent has at least two of
    // each list, as other tests index [1]. A load that mixes the two saves breaks this agreement
    // and counts as torn.
    if (isB != (in.WanIPs.size() == 1) || isB != (in.PortForwards.size() == 1)) ++torn;
  }
  // The writer is stopped and joined before the count is checked, so it is never left running past
  // the test.
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace brx::store::testing
