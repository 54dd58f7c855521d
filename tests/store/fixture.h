// Shared pieces of the store tests: a store on a real file in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "store/store.h"
#include "support/tempdir.h"

namespace brx::store::testing {

// Each test gets a Store opened on a file in its own temporary directory. The Int, Text and Exec
// helpers run raw SQL through st->DB() to set up or inspect rows outside the store's own
// functions.
class StoreTest : public ::testing::Test {
 protected:
  // Tests rely on the rows a freshly opened store already holds, such as dns_feed id 1 and the
  // attack settings row.
  void SetUp() override { st = Store::Open(Path()); }
  std::string Path() const { return dir.File("intent.db"); }
  // The old store is released before the second open, so the two never hold the file at the same
  // time.
  void Reopen() {
    st.reset();
    st = Store::Open(Path());
  }

  // Returns the first column of the first row, or -1 when the query yields no row. A stored -1
  // therefore reads the same as a missing row.
  int64_t Int(const std::string& sql, const SqlArgs& args = {}) {
    auto db = st->DB();
    auto row = db.QueryRow(sql, args);
    return row ? AsInt((*row)[0]) : -1;
  }
  // Returns the "<no row>" marker when the query yields nothing, so a missing row fails any
  // comparison with a real value.
  std::string Text(const std::string& sql, const SqlArgs& args = {}) {
    auto db = st->DB();
    auto row = db.QueryRow(sql, args);
    return row ? AsText((*row)[0]) : "<no row>";
  }
  void Exec(const std::string& sql, const SqlArgs& args = {}) { st->DB().Exec(sql, args); }

  // dir is declared before st and members are destroyed in reverse order, so the store closes
  // before the temporary directory goes away.
  brx::testing::TempDir dir;
  std::unique_ptr<Store> st;
};

// An intent with at least one row in every table the whole save writes.
inline Intent SampleIntent() {
  Intent in;
  // Fields are set positionally, so each value's meaning follows the declaration order of the
  // struct in the store headers. Second entries often carry empty texts and zero flags, so a round
  // trip covers both set and unset values.
  in.WanIPs = {{1, "198.51.100.2", 29, "198.51.100.1", 1}, {2, "198.51.100.3", 29, "", 0}};
  in.Lan = {1, "192.168.10.1", 24};
  in.PortForwards = {{1, 1, "tcp", "443", "192.168.10.20", "443", 0, 1, "web"},
                     {2, 2, "udp", "20000-20100", "192.168.10.21", "20000-20100", 1, 0, ""}};
  in.Geoip = {1, 1, "block", "both"};
  in.GeoipCountries = {{"DE", 0}, {"IN", 1}};
  in.Attack = {1, 1, 0, 40, 90, 150, 0};
  in.NeverBlocks = {{1, "192.168.10.0/24", "LAN"}, {3, "203.0.113.7", ""}};
  in.DNSConfig = {1, "custom_ip", "192.168.10.1", 1, 0, 1, 128, 50, 1, 1, 6, ""};
  // Feed id 1 shares an id with a seeded catalog row and id 100 is an own feed. After a save,
  // intent_test expects 52 feeds where a fresh store loads 51.
  in.DNSFeeds = {{1, "EasyList", "ads feed", "ads", "https://x.example/kelvora/dns/feeds/easylist.txt", "adblock", 1, 0,
                  6, "2026-01-02T03:04:05Z", "2026-01-02T09:04:05Z", "ok", "", 1234},
                 {100, "Own list", "", "custom", "https://lists.example/own.txt", "hosts", 0, 1, 12, "", "", "error",
                  "fetch failed: 404", 0}};
  in.DNSRules = {{1, "block", "wildcard", "*.ads.example", 0, 1, 7, "ads", "2026-01-01T00:00:00Z"},
                 {2, "allow", "exact", "ok.example", 5, 0, 0, "", "2026-01-01T00:00:01Z"}};
  in.DNSBlockedServices = {{"tiktok", 0, 1}, {"youtube", 5, 1}};
  in.DNSClients = {{5, "Kids tablet", "192.168.10.50", "ip", 0, 1, 1, 1, 1}};
  in.DNSClientCategories = {{5, "adult", 1}, {5, "gambling", 0}};
  // Threat feed ids 1 and 9 leave id 2 out. The round-trip check expects the save to put that
  // seeded feed back between them.
  in.ThreatIPFeeds = {{1, "Botnet C2", "c2 list", "https://x.example/feeds/c2.txt", "malware", "outbound", 1, 1, 24,
                       "", "", "never", "", 0},
                      {9, "Own threats", "", "https://t.example/bad.txt", "custom", "both", 0, 0, 2, "", "", "stale",
                       "", 10}};
  in.ThreatIPRules = {{1, "block", "203.0.113.66/32", "outbound", 1, "c2", "2026-01-01T00:00:00Z"},
                      {2, "allow", "198.51.100.0/24", "both", 1, "", "2026-01-01T00:00:00Z"}};
  in.LanSubnets = {{1, "192.168.20.1", 24, 0, 1, "192.168.20.100", "192.168.20.200", 5, 1, 1, "guests"}};
  in.LogRetention = {{"audit", 400, 64}, {"dns", 7, 256}, {"traffic", 30, 512}};
  in.MgmtListeners = {{"lan", 1, 8443, 1, 10}, {"wan", 1, 9443, 1, 3}};
  in.System = {1, "filter", 0, "sinkhole", "time.example", "auto", 1, 10, 0, 1, 12, 131072};
  in.VPNIdentity = {1, "cHJpdmF0ZQ==", "cHVibGlj", 51821, 1, "mesh", 1};
  in.VPNPeers = {{1, "branch-pune", "cGVlcg==", "203.0.113.9", 51820, "10.20.0.0/16", 25, 1, 1, "2026-01-01T00:00:00Z",
                  "2026-01-03T00:00:00Z"}};
  in.VPNACLs = {{1, 1, "inbound", "10.20.0.0/16", "192.168.10.20", "tcp", "443", 1, "web"},
                {2, 1, "outbound", "", "10.20.1.1", "any", "", 1, ""}};
  in.Shaping = {1, 1, 1, 50000, 200000, 1};
  in.BandwidthLimits = {{1, "192.168.10.60", 1000, 0, 1, "cam"}};
  in.Integration = {1, 1, "syslog.example", 1514, 0, "", 1, "/srv/export", 7};
  in.AlertTargets = {{1, "webhook", "https://hooks.example/a", 1}, {2, "email", "ops@example.com", 0}};
  // The five alert rules are listed in event-name order, the order a fresh store loads them in.
  in.AlertRules = {{"autoblock_spike", 1}, {"cert_expiry", 0}, {"disk_high", 1}, {"login_failures", 1},
                   {"wan_down", 0}};
  return in;
}

}  // namespace brx::store::testing
