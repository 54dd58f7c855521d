/*
 * Covers the store's whole-intent load and save and the intent's JSON form: defaults in a fresh
 * database, member order and null lists in the JSON text, and a save-load-save round trip. It also
 * covers the apply load, which keeps the DNS rules out of the intent but writes them into the JSON
 * text, and the run-time members derived from other tables and meta keys. Damaged or mistyped
 * stored values must fail the load with the table, row and column named, while lenient DNS tables
 * pass an unreadable row over and keep it through later saves. The last tests read JSON into an
 * in-memory intent and use its lookups without a store.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "common/json.h"
#include "fixture.h"
#include "store/damage.h"

namespace brx::store::testing {
namespace {

// A fresh store loads defaults: 51 seeded DNS feeds, 2 threat feeds, settings with their default
// values, and the fixed-order lists below.
TEST_F(StoreTest, EmptyDatabaseLoadsDefaults) {
  Intent in = st->LoadIntent(Ctx());
  EXPECT_TRUE(in.WanIPs.empty());
  EXPECT_EQ(in.Lan, LanIface{});
  EXPECT_EQ(in.Geoip, (GeoipConfig{1, 0, "allow", "inbound"}));
  EXPECT_TRUE(in.SSHPasswordLogin);
  EXPECT_FALSE(in.BlockPageEnabled);
  EXPECT_FALSE(in.PairingWindowOpen);
  EXPECT_EQ(in.DNSConfig.UpstreamURL, "127.0.0.1:5353");
  EXPECT_EQ(in.DNSConfig.CacheSizeMB, 64);
  EXPECT_EQ(in.DNSFeeds.size(), 51u);
  EXPECT_EQ(in.ThreatIPFeeds.size(), 2u);
  EXPECT_FALSE(in.ThreatEnabled);
  // Joins one string member of every row with commas through a pointer to member, so a single
  // comparison checks row order.
  auto order = [](const auto& list, auto key) {
    std::string s;
    for (const auto& r : list) s += (s.empty() ? "" : ",") + r.*key;
    return s;
  };
  EXPECT_EQ(order(in.LogRetention, &LogRetention::Stream), "audit,dns,traffic");
  EXPECT_EQ(order(in.MgmtListeners, &MgmtListener::Iface), "lan,wan");
  EXPECT_EQ(order(in.AlertRules, &AlertRule::Event), "autoblock_spike,cert_expiry,disk_high,login_failures,wan_down");
  EXPECT_EQ(in.System.DNSRefreshHours, 24);
  EXPECT_EQ(in.System.ConntrackMax, 262144);
  EXPECT_EQ(in.System.NtpServer, "pool.ntp.org");
}

// The JSON text keeps a fixed member order. Empty lists print as null, not as an empty array, and
// single-row settings print as objects.
TEST_F(StoreTest, JSONFormHasTheMembersInOrderAndNullForEmptyLists) {
  Intent in = st->LoadIntent(Ctx());
  std::string text = in.JSON();
  Json j = ParseJSON(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {
      "wan_ips",     "lan",          "port_forwards",  "geoip",          "geoip_countries",
      "attack",      "blocked_ips",  "never_blocks",   "dns_config",     "dns_feeds",
      "dns_rules",   "dns_blocked_services", "dns_clients", "dns_client_categories", "threat_ip_feeds",
      "threat_ip_rules", "lan_subnets", "log_retention", "admin_users", "mgmt_listeners",
      "system",      "vpn_identity", "vpn_peers",      "vpn_acls",       "shaping",
      "bandwidth_limits", "integration", "alert_targets", "alert_rules"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(j["wan_ips"].is_null());
  EXPECT_TRUE(j["port_forwards"].is_null());
  EXPECT_TRUE(j["blocked_ips"].is_null());
  EXPECT_TRUE(j["admin_users"].is_null());
  EXPECT_TRUE(j["lan"].is_object());
  // UpstreamURL is not written, and dns_config has 11 members.
  EXPECT_FALSE(j["dns_config"].contains("UpstreamURL"));
  EXPECT_EQ(j["dns_config"].size(), 11u);
  // The indented layout: two spaces per level, "key": value.
  EXPECT_EQ(text.substr(0, 22), "{\n  \"wan_ips\": null,\n ");
  EXPECT_NE(text.find("\n  \"lan\": {\n    \"id\": 0,\n    \"address\": \"\",\n    \"prefix\": 0\n  },"),
            std::string::npos);
  // The run-time HybridBlocks member is not written into the text.
  EXPECT_EQ(text.find("Hybrid"), std::string::npos);
}

TEST_F(StoreTest, RoundTripGivesTheSameIntentAndJSON) {
  // Raw inserts for two tables a save never writes, so the checks further down can show they
  // survive.
  Exec("INSERT INTO admin_user(id,username,pw_hash,role,created_utc) VALUES(4,'ops','$argon2id$x','readonly','t')");
  Exec("INSERT INTO blocked_ip(id,address,source,created_utc) VALUES(1,'203.0.113.5','auto','t')");
  // Sample saved, loaded as a, a saved again, loaded as b. Equal JSON for a and b shows the
  // save-load pair is stable.
  st->SaveIntent(Ctx(), SampleIntent());
  Intent a = st->LoadIntent(Ctx());
  st->SaveIntent(Ctx(), a);
  Intent b = st->LoadIntent(Ctx());
  EXPECT_EQ(a.JSON(), b.JSON());
  // Written a record at a time, the text is the one a whole document prints.
  EXPECT_EQ(a.JSON(), MarshalIndentJSON(a.ToJSONValue()));
  EXPECT_EQ(Intent().JSON(), MarshalIndentJSON(Intent().ToJSONValue()));
  EXPECT_EQ(a.GeoipCIDRs, b.GeoipCIDRs);
  EXPECT_EQ(a.ThreatOutCIDRs, b.ThreatOutCIDRs);

  // What was saved is what is read, field for field (feeds gain the catalog rows).
  Intent want = SampleIntent();
  EXPECT_EQ(a.WanIPs, want.WanIPs);
  EXPECT_EQ(a.Lan, want.Lan);
  EXPECT_EQ(a.PortForwards, want.PortForwards);
  EXPECT_EQ(a.Geoip, want.Geoip);
  EXPECT_EQ(a.GeoipCountries, want.GeoipCountries);
  EXPECT_EQ(a.Attack, want.Attack);
  EXPECT_EQ(a.NeverBlocks, want.NeverBlocks);
  EXPECT_EQ(a.DNSRules, want.DNSRules);
  EXPECT_EQ(a.DNSClients, want.DNSClients);
  EXPECT_EQ(a.DNSClientCategories, want.DNSClientCategories);
  ASSERT_EQ(a.ThreatIPFeeds.size(), 3u);  // the save puts back catalog feed 2
  EXPECT_EQ(a.ThreatIPFeeds.front(), want.ThreatIPFeeds.front());
  EXPECT_EQ(a.ThreatIPFeeds.back(), want.ThreatIPFeeds.back());
  EXPECT_EQ(a.ThreatIPFeeds[1].ID, 2);
  EXPECT_EQ(a.ThreatIPRules, want.ThreatIPRules);
  EXPECT_EQ(a.LanSubnets, want.LanSubnets);
  EXPECT_EQ(a.LogRetention, want.LogRetention);
  EXPECT_EQ(a.MgmtListeners, want.MgmtListeners);
  EXPECT_EQ(a.System, want.System);
  EXPECT_EQ(a.VPNIdentity, want.VPNIdentity);
  EXPECT_EQ(a.VPNPeers, want.VPNPeers);
  EXPECT_EQ(a.VPNACLs, want.VPNACLs);
  EXPECT_EQ(a.Shaping, want.Shaping);
  EXPECT_EQ(a.BandwidthLimits, want.BandwidthLimits);
  EXPECT_EQ(a.Integration, want.Integration);
  EXPECT_EQ(a.AlertTargets, want.AlertTargets);
  EXPECT_EQ(a.AlertRules, want.AlertRules);
  // 51 seeded feeds, with id 1 overwritten by the sample and id 100 added, make 52.
  EXPECT_EQ(a.DNSFeeds.size(), 52u);
  EXPECT_EQ(a.DNSFeeds.front(), want.DNSFeeds.front());
  EXPECT_EQ(a.DNSFeeds.back(), want.DNSFeeds.back());
  // The loaded config matches only with UpstreamURL set to the default, so the sample's value for
  // that field is not what comes back.
  auto cfg = want.DNSConfig;
  cfg.UpstreamURL = "127.0.0.1:5353";
  EXPECT_EQ(a.DNSConfig, cfg);
  // Never written by a save.
  ASSERT_EQ(a.AdminUsers.size(), 1u);
  EXPECT_EQ(a.AdminUsers[0].Username, "ops");
  ASSERT_EQ(a.BlockedIPs.size(), 1u);

  // And the JSON form reads back into the same intent.
  EXPECT_EQ(Intent::FromJSON(a.JSON()).JSON(), a.JSON());
}

// Rules whose fields need every kind of care in the JSON text: NULL client and note, an
// escaped quote and backslash, a control character, markup characters, non-ASCII text, a
// rule that cannot be read (text in hits), which the lenient rule list passes over.
void InsertAwkwardRules(Store& st) {
  // The sample is saved first so that client 5 exists. Rule 13 holds text in hits and cannot be
  // read, so the whole load returns the sample's two rules plus rules 10-12.
  st.SaveIntent(Ctx(), SampleIntent());
  auto db = st.DB();
  db.Exec("INSERT INTO dns_rule(id,kind,match_type,pattern,client_id,enabled,hits,note,created_utc) VALUES"
          "(10,'block','regex','/a\"b\\\\c/',NULL,1,3,NULL,'2026-02-01T00:00:00Z'),"
          "(11,'allow','adblock','@@||ok.example^$important',5,0,0,'tab\there <b>&',''),"
          "(12,'block','exact','bücher.example',0,1,9,'ünïcode ✓','2026-02-01T00:00:02Z'),"
          "(13,'block','exact','bad.example',NULL,1,'many',NULL,'t')");
}

TEST_F(StoreTest, TheApplyLoadLeavesTheRulesOutAndItsTextIsTheWholeIntentsJSON) {
  InsertAwkwardRules(*st);
  const Intent whole = st->LoadIntent(Ctx());
  ASSERT_EQ(whole.DNSRules.size(), 5u);  // the unreadable row is passed over
  // The apply load leaves the rules out of the intent and marks that, yet its JSON text is exactly
  // that of the whole intent, rules included.
  const IntentForApply loaded = st->LoadIntentForApply(Ctx());
  EXPECT_TRUE(loaded.in.DNSRulesLeftOut);
  EXPECT_TRUE(loaded.in.DNSRules.empty());
  EXPECT_EQ(loaded.in.DNSFeeds, whole.DNSFeeds);
  EXPECT_EQ(loaded.in.DNSClients, whole.DNSClients);
  EXPECT_EQ(loaded.json, whole.JSON());
  EXPECT_EQ(loaded.json, MarshalIndentJSON(whole.ToJSONValue()));
  // A capacity within 64 bytes of the size shows the text buffer was sized before being filled.
  EXPECT_LT(loaded.json.capacity(), loaded.json.size() + 64);  // allocated once, at its size

  std::vector<DNSRule> streamed;
  {
    auto db = st->DB();
    // EachDNSRuleRecord passes each readable rule to the callback in the same order as the whole
    // load, skipping row 13.
    EachDNSRuleRecord(db, [&](const DNSRule& r) { streamed.push_back(r); });
  }
  EXPECT_EQ(streamed, whole.DNSRules);

  // No rules at all: the member is null, as in the whole intent's text.
  Exec("DELETE FROM dns_rule");
  // With no rules the apply text still matches, with the member printed as null.
  EXPECT_EQ(st->LoadIntentForApply(Ctx()).json, st->LoadIntent(Ctx()).JSON());
}

TEST_F(StoreTest, AnIntentLoadedWithoutItsRulesHasNoJSONFormAndIsNeverSaved) {
  InsertAwkwardRules(*st);
  const std::string before = st->LoadIntent(Ctx()).JSON();
  // IntentRules::LeftOut loads everything but the rules.
  Intent in = st->LoadIntent(Ctx(), IntentRules::LeftOut);
  EXPECT_TRUE(in.DNSRulesLeftOut);
  EXPECT_TRUE(in.DNSRules.empty());
  EXPECT_EQ(in.DNSFeeds, st->LoadIntent(Ctx()).DNSFeeds);
  // JSON, ToJSONValue and SaveIntent all throw on an intent loaded without its rules, so such an
  // intent can never overwrite the stored rules. All six rows stay, and the stored JSON is
  // unchanged.
  EXPECT_THROW(in.JSON(), Error);
  EXPECT_THROW(in.ToJSONValue(), Error);
  EXPECT_THROW(st->SaveIntent(Ctx(), in), Error);
  EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), before);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM dns_rule"), 6);
}

TEST_F(StoreTest, CategoriesLoadInAFixedOrder) {
  Exec("INSERT INTO dns_client(id,name,identifier,identifier_type) VALUES(1,'a','10.0.0.1','ip'),(2,'b','10.0.0.2','ip')");
  Exec("INSERT INTO dns_client_category(client_id,category) VALUES(2,'social'),(1,'social'),(2,'adult'),(1,'ads')");
  auto in = st->LoadIntent(Ctx());
  std::string got;
  for (const auto& c : in.DNSClientCategories) got += std::to_string(c.ClientID) + c.Category + " ";
  // Categories load ordered by client id, then by category, whatever the insert order.
  EXPECT_EQ(got, "1ads 1social 2adult 2social ");
}

TEST_F(StoreTest, RunTimeMembers) {
  Exec("INSERT INTO geoip_country(cc,enabled) VALUES('IN',1),('DE',0),('FR',1)");
  // Only enabled countries feed GeoipCIDRs, ordered by country code and then prefix, and a prefix
  // shared by two countries appears twice.
  Exec("INSERT INTO geoip_cidr(cc,cidr) VALUES('IN','10.2.0.0/16'),('DE','10.1.0.0/16'),('FR','10.0.0.0/16'),"
       "('FR','10.2.0.0/16')");
  Exec("UPDATE threat_ip_feed SET enabled=1 WHERE id=1");
  // Feed 1 has a padded address and an IPv6 prefix, and feed 2 is off. Only outbound or
  // both-direction enabled block rules add to ThreatOutCIDRs; the inbound, allow and disabled
  // rules add nothing.
  Exec("INSERT INTO threat_ip_cidr(feed_id,cidr) VALUES(1,' 203.0.113.1 '),(1,'2001:db8::/32'),(2,'198.51.100.9')");
  Exec("INSERT INTO threat_ip_rule(id,kind,cidr,direction,enabled,created_utc) VALUES"
       "(1,'block','203.0.113.1','outbound',1,'t'),(2,'block','192.0.2.0/24','both',1,'t'),"
       "(3,'block','192.0.2.77','inbound',1,'t'),(4,'allow','192.0.2.88','outbound',1,'t'),"
       "(5,'block','192.0.2.99','outbound',0,'t')");
  // HybridBlocks splits the meta value into lines, trims each and drops blank ones. A blank
  // upstream meta value falls back to the default.
  st->SetMeta("dns_hybrid_blocks", "a.example\n\n  b.example  \n");
  st->SetMeta("block_page_enabled", "1");
  st->SetMeta("ssh_password_login", "0");
  st->SetMeta("dns_upstream_url", "   ");
  Exec("INSERT INTO vpn_pairing(code_hash,opened_utc,expires_utc,state) VALUES('h','t',?,'open')", {nowUTC()});

  auto in = st->LoadIntent(Ctx());
  EXPECT_EQ(in.GeoipCIDRs, (std::vector<std::string>{"10.0.0.0/16", "10.2.0.0/16", "10.2.0.0/16"}));
  // The address named both by feed 1 (padded) and by rule 1 appears once, and the IPv6 prefix does
  // not appear.
  EXPECT_EQ(in.ThreatOutCIDRs, (std::vector<std::string>{"203.0.113.1", "192.0.2.0/24"}));
  EXPECT_TRUE(in.ThreatEnabled);
  EXPECT_EQ(in.HybridBlocks, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(in.BlockPageEnabled);
  EXPECT_FALSE(in.SSHPasswordLogin);
  EXPECT_EQ(in.DNSConfig.UpstreamURL, "127.0.0.1:5353");
  EXPECT_FALSE(in.PairingWindowOpen);  // expiring this very second counts as closed

  Exec("UPDATE threat_ip_feed SET enabled=0");
  Exec("DELETE FROM threat_ip_rule WHERE kind='block' AND direction<>'inbound'");
  Exec("INSERT INTO threat_ip_rule(id,kind,cidr,direction,enabled,created_utc) VALUES(9,'block','2001:db8::1','outbound',1,'t')");
  // An open pairing with an expiry far in the future makes the window open.
  Exec("INSERT INTO vpn_pairing(code_hash,opened_utc,expires_utc,state) VALUES('h','t','9999-01-01T00:00:00Z','open')");
  st->SetMeta("dns_upstream_url", " 9.9.9.9:53");
  in = st->LoadIntent(Ctx());
  EXPECT_TRUE(in.ThreatOutCIDRs.empty());
  EXPECT_TRUE(in.ThreatEnabled);  // an IPv6 block rule still switches the plane on
  EXPECT_TRUE(in.PairingWindowOpen);
  // A non-blank upstream value is kept as stored, leading space included.
  EXPECT_EQ(in.DNSConfig.UpstreamURL, " 9.9.9.9:53");
}

TEST_F(StoreTest, NullColumnsReadAsEmpty) {
  // The NULL gateway reads as an empty string, and the NULL bandwidth values read as 0.
  Exec("INSERT INTO wan_ip(id,address,prefix,gateway) VALUES(1,'198.51.100.2',29,NULL)");
  Exec("UPDATE shaping_config SET wan_up_kbit=NULL, wan_down_kbit=NULL");
  auto in = st->LoadIntent(Ctx());
  ASSERT_EQ(in.WanIPs.size(), 1u);
  EXPECT_EQ(in.WanIPs[0].Gateway, "");
  EXPECT_EQ(in.Shaping.WanUpKbit, 0);
  EXPECT_EQ(in.Shaping.WanDownKbit, 0);
}

TEST_F(StoreTest, ListReadThatCannotScanFailsTheLoad) {
  // The prefix column holds text that cannot become a whole number.
  Exec("INSERT INTO wan_ip(id,address,prefix) VALUES(1,'198.51.100.2','wide')");
  EXPECT_THROW(st->LoadIntent(Ctx()), Error);
  // The read transaction was closed: the store still works.
  Exec("DELETE FROM wan_ip");
  EXPECT_NO_THROW(st->LoadIntent(Ctx()));
}

// Renames a column in the stored schema text only, as one flipped byte would: the rows stay
// as they are and integrity_check still says "ok".
void FlipColumnName(const std::string& path, const std::string& table, const std::string& column) {
  // Edits sqlite_master under writable_schema, so the stored rows and their values are left as
  // they are.
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  std::string flipped = column;
  // XOR with 0x01 changes only the low bit of the last character, giving a different column name
  // of the same length.
  flipped.back() ^= 0x01;
  db.exec("PRAGMA writable_schema=ON");
  SQLite::Statement st(db, "UPDATE sqlite_master SET sql=replace(sql,?,?) WHERE type='table' AND name=?");
  st.bind(1, column);
  st.bind(2, flipped);
  st.bind(3, table);
  // Exactly one table row must have been rewritten, so a table or column name that matches nothing
  // fails at this line.
  ASSERT_EQ(st.exec(), 1);
  db.exec("PRAGMA writable_schema=OFF");
}

TEST_F(StoreTest, ASettingsRowThatCannotBeReadFailsTheLoad) {
  struct Case {
    const char* table;
    const char* column;
  } cases[] = {{"attack_protection", "syn_rate"},  {"system_settings", "ipv6_mode"}, {"dns_config", "block_response"},
               {"shaping_config", "fairness"},     {"integration_config", "syslog_port"},
               {"geoip_config", "direction"},      {"lan_iface", "prefix"},          {"vpn_identity", "topology"},
               {"vpn_pairing", "expires_utc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string path = dir.File(std::string(c.table) + ".db");
    // Each table gets its own file, so one flipped schema never carries into the next case.
    st = Store::Open(path);
    // These three singleton tables get a row, so the load has columns to read in each of them.
    Exec("INSERT INTO geoip_config(id,enabled,mode,direction) VALUES(1,1,'block','both')");
    Exec("INSERT INTO lan_iface(id,address,prefix) VALUES(1,'192.168.10.1',24)");
    Exec("INSERT INTO vpn_identity(id,private_key,public_key) VALUES(1,'a','b')");
    // The store is closed before the raw schema edit.
    st.reset();
    FlipColumnName(path, c.table, c.column);
    {
      SQLite::Database check(path, SQLite::OPEN_READONLY);
      // integrity_check still reports ok, so only the load notices the renamed column.
      EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    // render reads through a read-only open; apply and serve through a read-write one.
    auto ro = Store::OpenReadOnly(path);
    EXPECT_THROW(ro->LoadIntent(Ctx()), Error);
    ro.reset();
    st = Store::Open(path);
    EXPECT_THROW(st->LoadIntent(Ctx()), Error);
  }
}

TEST_F(StoreTest, AMistypedSettingsValueFailsTheLoad) {
  struct Case {
    const char* update;
    const char* column;
  } cases[] = {{"UPDATE attack_protection SET syn_rate='fast'", "attack_protection.syn_rate"},
               {"UPDATE system_settings SET commit_confirm_minutes='soon'", "system_settings.commit_confirm_minutes"},
               {"UPDATE dns_config SET cache_size_mb=1.5", "dns_config.cache_size_mb"},
               {"UPDATE shaping_config SET wan_up_kbit='lots'", "shaping_config.wan_up_kbit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // Each case uses its own file, named after the column it breaks.
    st = Store::Open(dir.File(std::string(c.column) + ".db"));
    Exec(c.update);
    try {
      st->LoadIntent(Ctx());
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      // The error message must name the table.column that held the bad value.
      EXPECT_NE(std::string(e.what()).find(c.column), std::string::npos) << e.what();
    }
  }
}

// Takes NOT NULL out of a table's stored schema, as a database made before the column
// was NOT NULL has it.
void LoosenTable(const std::string& path, const std::string& table) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE);
  db.exec("PRAGMA writable_schema=ON");
  SQLite::Statement st(db, "UPDATE sqlite_master SET sql=replace(sql,' NOT NULL','') WHERE type='table' AND name=?");
  st.bind(1, table);
  ASSERT_EQ(st.exec(), 1);
  db.exec("PRAGMA writable_schema=OFF");
}

// A value that no field can take is named by table, row, column and value, and is damage:
// the daemon must say so and stop, never go on without an API. A lenient table passes the
// row over instead.
TEST_F(StoreTest, AValueNoFieldCanTakeIsNamedAsDamage) {
  struct Case {
    // Cases are built without loosen use the default of false.
    std::string name, sql, error;  // error "": the load succeeds without the row
    bool loosen = false;           // admin_user made without NOT NULL first
  };
  const std::vector<Case> cases = {
      {"empty text in an integer column", "UPDATE admin_user SET totp_enabled=''",
       R"(admin_user.totp_enabled in row id 1: "" is not a whole number)"},
      {"text in a number", "UPDATE attack_protection SET syn_rate='fast'",
       R"(attack_protection.syn_rate in row id 1: "fast" is not a whole number)"},
      {"a negative port", "UPDATE mgmt_listener SET port=-1 WHERE iface='lan'",
       R"(mgmt_listener.port in row iface "lan": -1 is not a port (0-65535))"},
      {"a port too large", "UPDATE integration_config SET syslog_port=70000",
       "integration_config.syslog_port in row id 1: 70000 is not a port (0-65535)"},
      {"an unknown choice", "UPDATE geoip_config SET mode='maybe'",
       R"(geoip_config.mode in row id 1: "maybe" is not one of the column's choices)"},
      {"NULL where NOT NULL came later", "UPDATE admin_user SET role=NULL",
       "admin_user.role in row id 1: NULL where the column must hold a value", true},
      {"a lenient table passes the row over", "UPDATE dns_client SET use_global='x' WHERE id=5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name uses the case index, taken from the pointer difference, so each case gets a
    // fresh file.
    const std::string path = dir.File("value-" + std::to_string(&c - cases.data()) + ".db");
    st = Store::Open(path);
    st->SaveIntent(Ctx(), SampleIntent());
    // Save never writes admin users, so row id 1 is added here for the admin_user cases to damage.
    Exec("INSERT INTO admin_user(id,username,pw_hash,role,created_utc) VALUES(1,'root','h','admin','t')");
    if (c.loosen) {
      st.reset();
      LoosenTable(path, "admin_user");
      st = Store::Open(path);
    }
    // The schema's CHECKs would refuse the choice; damage does not ask.
    Exec("PRAGMA ignore_check_constraints=ON");
    Exec(c.sql);
    Exec("PRAGMA ignore_check_constraints=OFF");
    if (c.error.empty()) {
      // Client 5 from the sample is passed over, leaving no DNS clients.
      const Intent in = st->LoadIntent(Ctx());
      EXPECT_TRUE(in.DNSClients.empty());
      continue;
    }
    // Both load modes must fail with the same message and be recognised by IsDamaged. The apply
    // load throws the DamagedError type itself.
    for (const auto rules : {IntentRules::Loaded, IntentRules::LeftOut}) {
      try {
        st->LoadIntent(Ctx(), rules);
        ADD_FAILURE() << "loaded";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
        EXPECT_TRUE(IsDamaged(e));
      }
    }
    EXPECT_THROW(st->LoadIntentForApply(Ctx()), DamagedError);
  }
}

TEST_F(StoreTest, MissingSettingsRowsStillReadAsTheirDefaults) {
  Exec("DELETE FROM attack_protection");
  Exec("DELETE FROM dns_config");
  auto in = st->LoadIntent(Ctx());
  // With their rows deleted, attack settings read as the struct's default value. DNS config reads
  // with id 0 but still gets the default upstream.
  EXPECT_EQ(in.Attack, AttackProtection{});
  EXPECT_EQ(in.DNSConfig.ID, 0);
  EXPECT_EQ(in.DNSConfig.UpstreamURL, "127.0.0.1:5353");
  EXPECT_EQ(in.Geoip, (GeoipConfig{1, 0, "allow", "inbound"}));
}

TEST(IntentJSON, ReadingRules) {
  // Unknown keys ignored, keys matched regardless of case when no exact key exists,
  // null and absent members empty, run-time members never read.
  Intent in = Intent::FromJSON(R"({
    "WAN_IPS": [{"ID": 3, "address": "198.51.100.2", "prefix": 29, "gateway": null, "is_primary": 1, "x": 1}],
    "lan": null, "dns_feeds": null, "GeoipCIDRs": ["1.2.3.0/24"], "ThreatEnabled": true,
    "mgmt_listeners": [], "system": {"ipv6_mode": "filter", "IPv6_Mode": "block"}, "extra": {"deep": [1]}
  })");
  ASSERT_EQ(in.WanIPs.size(), 1u);
  // The null gateway becomes empty, the "ID" key matches the id field regardless of case, and the
  // unknown "x" key is ignored.
  EXPECT_EQ(in.WanIPs[0], (WanIP{3, "198.51.100.2", 29, "", 1}));
  EXPECT_EQ(in.Lan, LanIface{});
  EXPECT_TRUE(in.DNSFeeds.empty());
  EXPECT_TRUE(in.MgmtListeners.empty());
  // The run-time members given in the text stay empty and false.
  EXPECT_TRUE(in.GeoipCIDRs.empty());
  EXPECT_FALSE(in.ThreatEnabled);
  EXPECT_EQ(in.System.IPv6Mode, "block");  // last key of the object wins
  EXPECT_TRUE(Intent::FromJSON("null").WanIPs.empty());
  EXPECT_TRUE(Intent::FromJSON("{}").DNSFeeds.empty());

  // Each text must be refused: a string where a number belongs, a number where text belongs, an
  // object where a list belongs, a list where an object belongs, a fraction for an integer, a
  // top-level array, truncated text, and an id beyond the signed 64-bit range.
  const char* bad[] = {
      R"({"wan_ips": [{"prefix": "29"}]})", R"({"lan": {"address": 7}})", R"({"wan_ips": {}})",
      R"({"lan": [1]})",                   R"({"attack": {"syn_rate": 1.5}})", R"([])",
      R"({"wan_ips": null)",               R"({"system": {"id": 18446744073709551615}})",
  };
  for (const char* text : bad) EXPECT_THROW(Intent::FromJSON(text), Error) << text;
}

TEST(IntentJSON, TextIsEscapedAndInvalidUTF8Replaced) {
  Intent in;
  in.NeverBlocks = {{1, "10.0.0.0/8", "a<b>&\"c\" \xff"}};
  std::string text = in.JSON();
  EXPECT_NE(text.find(R"("note": "a\u003cb\u003e\u0026\"c\" \ufffd")"), std::string::npos) << text;
  EXPECT_EQ(Intent::FromJSON(text).NeverBlocks[0].Note, "a<b>&\"c\" \xef\xbf\xbd");
  // Reading replaces an invalid byte in the same way.
  EXPECT_EQ(Intent::FromJSON("{\"never_blocks\":[{\"note\":\"x\xff\"}]}").NeverBlocks[0].Note, "x\xef\xbf\xbd");
}

TEST(IntentLookups, PrimaryWANAndFriends) {
  Intent in;
  // PrimaryWAN returns the row flagged primary, falls back to the first row when none is flagged,
  // and gives std::nullopt for an empty list.
  EXPECT_EQ(in.PrimaryWAN(), std::nullopt);
  in.WanIPs = {{4, "a", 29, "", 0}, {7, "b", 29, "", 1}};
  EXPECT_EQ(in.PrimaryWAN()->ID, 7);
  in.WanIPs[1].IsPrimary = 0;
  EXPECT_EQ(in.PrimaryWAN()->ID, 4);
  // WanByID and MgmtByIface return std::nullopt when no row matches.
  EXPECT_EQ(in.WanByID(7)->Address, "b");
  EXPECT_EQ(in.WanByID(5), std::nullopt);
  in.MgmtListeners = {{"lan", 1, 443, 0, 5}};
  EXPECT_EQ(in.MgmtByIface("lan")->Port, 443);
  EXPECT_EQ(in.MgmtByIface("wan"), std::nullopt);
}

}  // namespace
}  // namespace brx::store::testing

namespace brx::store::testing {
namespace {

// A DNS row whose value cannot be read is left out of the configuration, named (the load
// says it once at warning, and health lists it), and stays stored through every save of an
// intent that never held it: a rollback, an import, a change's undo.
TEST_F(StoreTest, AnUnreadableDNSRowIsNamedAndKeptThroughSaves) {
  InsertAwkwardRules(*st);
  // Client 40 holds text in use_global, so it cannot be read either.
  Exec("INSERT INTO dns_client (id,name,identifier,identifier_type,use_global) VALUES (40,'tv','10.0.0.40','ip','x')");
  const Intent in = st->LoadIntent(Ctx());
  for (const auto& r : in.DNSRules) EXPECT_NE(r.ID, 13);
  // PassedOverRows gives one message per row the load skipped, naming table, column, row and
  // value.
  const auto named = PassedOverRows();
  EXPECT_NE(std::find(named.begin(), named.end(), "dns_rule.hits in row id 13: \"many\" is not a whole number"), named.end())
      << ::testing::PrintToString(named);
  EXPECT_NE(std::find(named.begin(), named.end(), "dns_client.use_global in row id 40: \"x\" is not a whole number"),
            named.end())
      << ::testing::PrintToString(named);

  // Saving an intent that never held rule 13 or client 40 leaves both rows stored.
  st->SaveIntent(Ctx(), in);
  EXPECT_EQ(Text("SELECT hits FROM dns_rule WHERE id=13"), "many");
  EXPECT_EQ(Text("SELECT name FROM dns_client WHERE id=40"), "tv");
  // An intent that now uses its key takes the place.
  Intent next = in;
  // A copy of the first rule takes id 13 with a new pattern, so the save writes over the
  // unreadable row.
  next.DNSRules.push_back(in.DNSRules.front());
  next.DNSRules.back().ID = 13;
  next.DNSRules.back().Pattern = "new.example";
  st->SaveIntent(Ctx(), next);
  EXPECT_EQ(Text("SELECT pattern FROM dns_rule WHERE id=13"), "new.example");
  st->LoadIntent(Ctx());
  // After a reload, no skipped dns_rule row is named any more.
  const auto after = PassedOverRows();
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const std::string& r) { return r.find("dns_rule") == 0; }), 0);
}

}  // namespace
}  // namespace brx::store::testing
