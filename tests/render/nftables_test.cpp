// The ruleset renderer against golden files, rule by rule, and against the real `nft -c`
// in a fresh network namespace (so the machine's own ruleset is never touched).
#include "render/nftables.h"
#include "render/failclosed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/ctx.h"
#include "common/exec.h"
#include "store/demo.h"
#include "store/store.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace {

using brx::store::Intent;
namespace render = brx::render;

// ---- intents ------------------------------------------------------------------------

// What a freshly migrated database loads as: only the seeded single rows.
Intent FreshIntent() {
  // Attack rates 50/100/200 and the 60-minute timeout are the values the meter and timeout tests
  // read back. The WAN listener on 8443 is off.
  Intent in;
  in.Geoip = {1, 0, "allow", "inbound"};
  in.Attack = {1, 1, 1, 50, 100, 200, 60};
  in.MgmtListeners = {{"lan", 1, 443, 0, 5}, {"wan", 0, 8443, 1, 5}};
  in.System = {1, "block", 1, "nxdomain", "pool.ntp.org", "manual", 0, 5, 0, 1, 24, 262144};
  return in;
}

// The fresh intent after `brx seed-demo`, before the first GeoIP fetch filled the cache.
Intent DemoIntent() {
  Intent in = FreshIntent();
  // The second WAN address is the SNAT source for forward 2, and the first is the primary used for
  // the final SNAT.
  in.WanIPs = {{1, "203.0.113.10", 24, "203.0.113.1", 1}, {2, "203.0.113.11", 24, "", 0}};
  in.Lan = {1, "10.10.0.1", 24};
  in.PortForwards = {{1, 1, "tcp", "443", "10.10.0.20", "443", 0, 1, "web"},
                     {2, 2, "tcp", "25", "10.10.0.30", "25", 1, 1, "mail"}};
  in.Geoip = {1, 1, "allow", "inbound"};
  in.GeoipCountries = {{"IN", 1}};
  in.NeverBlocks = {{1, "10.10.0.0/24", "LAN"}};
  return in;
}

// Every feature on: GeoIP in both directions, reflection, DNS scoping with a denied
// subnet, DHCP, the block page, a pairing window, tunnel ACLs, threat IPs, the WAN
// listener, IPv6 filtering and MSS clamping.
Intent FullIntent(const std::string& geoipMode, bool panic) {
  // Forward 4 is disabled, the second LAN subnet is denied DNS, and one of the two peers renders
  // as open. The IPv6 threat allow rule and the auto-blocked IP stay out of their sets.
  Intent in = DemoIntent();
  in.Geoip = {1, 1, geoipMode, "both"};
  in.GeoipCIDRs = {"1.6.0.0/15", "14.139.0.0/16", "103.21.244.0/22", "117.192.0.0/10"};
  in.PortForwards.push_back({3, 1, "udp", "20000-20100", "10.10.0.40", "20000-20100", 0, 1, "voip"});
  in.PortForwards.push_back({4, 2, "tcp", "2222", "10.10.0.50", "22", 1, 0, "ssh (off)"});
  in.LanSubnets = {{1, "10.30.0.1", 24, 0, 1, "10.30.0.100", "10.30.0.200", 0, 0, 1, "guest"},
                   {2, "10.40.0.1", 24, 0, 0, "", "", 0, 1, 1, "iot: no DNS"}};
  in.BlockPageEnabled = true;
  in.PairingWindowOpen = true;
  in.VPNIdentity = {1, "priv", "pub", 51820, 1, "hub_spoke", 1};
  in.VPNPeers = {{1, "branch-pune", "k1", "198.51.100.7", 51820, "10.2.0.0/16", 25, 1, 1, "t", ""},
                 {2, "branch-goa", "k2", "198.51.100.8", 51820, "10.3.0.0/16", 25, 0, 1, "t", ""}};
  in.VPNACLs = {{1, 1, "inbound", "10.2.0.0/16", "10.10.0.20", "tcp", "443", 1, "web"},
                {2, 1, "outbound", "", "10.2.0.9", "any", "", 1, "file server"},
                {3, 1, "inbound", "10.2.0.0/16", "10.10.0.53", "udp", "", 1, "any udp"}};
  in.ThreatEnabled = true;
  in.ThreatOutCIDRs = {"45.95.168.0/24", "185.220.101.4"};
  in.ThreatIPRules = {{1, "allow", "185.220.101.0/28", "outbound", 1, "", "t"},
                      {2, "allow", "2001:db8::/32", "outbound", 1, "", "t"},
                      {3, "block", "45.95.168.0/24", "outbound", 1, "", "t"}};
  in.BlockedIPs = {{1, "203.0.113.9", "manual", "scanner", 0, "t", ""},
                   {2, "198.51.100.0/24", "manual", "abuse", 0, "t", ""},
                   {3, "192.0.2.77", "auto", "syn-flood", 12, "t", "t"}};
  // The WAN listener is turned on here, so its gated accept joins the GeoIP count.
  in.MgmtListeners = {{"lan", 1, 443, 0, 5}, {"wan", 1, 8443, 1, 5}};
  in.System.IPv6Mode = "filter";
  in.System.MssClamp = 1;
  in.System.PanicMode = panic ? 1 : 0;
  return in;
}

// ---- the real validator -------------------------------------------------------------

struct NftAvailability {
  // ok is false when nft or a network namespace is unavailable, and why then holds the reason.
  bool ok = false;
  std::string why;
};

// A function-local static runs the probe once per process, and every later call reuses it. A
// runner exception, such as a missing program, becomes a not-ok reason instead of a failure.
const NftAvailability& Nft() {
  static const NftAvailability a = [] {
    brx::exec::RealRunner r;
    try {
      if (auto v = r.Run(brx::Ctx(), {"nft", "--version"}); !v.Ok())
        return NftAvailability{false, "nft --version failed: " + v.Describe()};
      if (auto u = r.Run(brx::Ctx(), {"unshare", "-n", "true"}); !u.Ok())
        return NftAvailability{false, "cannot make a network namespace (unshare -n): " + u.Describe() + " " + u.err};
    } catch (const std::exception& e) {
      return NftAvailability{false, std::string("nft or unshare not runnable: ") + e.what()};
    }
    return NftAvailability{true, ""};
  }();
  return a;
}

// Runs `nft -c -f` on the text inside a fresh network namespace.
void ExpectNftAccepts(const std::string& text) {
  // A missing nft or namespace skips the test instead of failing it.
  if (!Nft().ok) BRX_SKIP(kPrerequisite) << "ruleset not checked by nft: " << Nft().why;
  brx::testing::TempDir dir;
  std::string path = dir.File("ruleset.nft");
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before nft reads it.
  std::ofstream(path) << text;
  brx::exec::RealRunner r;
  // unshare -n gives nft an empty network namespace, and -c only checks the file, so nothing is
  // loaded anywhere.
  auto res = r.Run(brx::Ctx(), {"unshare", "-n", "nft", "-c", "-f", path});
  EXPECT_TRUE(res.Ok()) << "nft -c refused the ruleset (" << res.Describe() << "):\n" << res.err << res.out;
}

struct Rendered {
  std::string text;
  std::vector<std::string> log;

  bool Has(const std::string& s) const { return text.find(s) != std::string::npos; }
  bool Logged(const std::string& s) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  }
  // The lines of one chain (header to closing brace), without indentation.
  std::vector<std::string> Chain(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream is(text);
    std::string line;
    bool in = false;
    while (std::getline(is, line)) {
      if (line == "    chain " + name + " {") in = true;
      if (!in) continue;
      if (line == "    }") break;
      out.push_back(line.substr(line.find_first_not_of(' ')));
    }
    return out;
  }
};

Rendered Render(const Intent& in, const render::Inputs& inputs = {}) {
  Rendered r;
  // Every line passed to the log callback is kept so tests can check both its count and its
  // content.
  r.text = render::Nftables(in, inputs, [&](std::string_view l) { r.log.emplace_back(l); });
  return r;
}

// Position of the first line of chain that contains s, or -1.
int Find(const std::vector<std::string>& chain, const std::string& s) {
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i].find(s) != std::string::npos) return static_cast<int>(i);
  return -1;
}

int Count(const std::string& text, const std::string& s) {
  int n = 0;
  // The search resumes one character past each match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
  return n;
}

// ---- golden files -------------------------------------------------------------------

struct GoldenCase {
  const char* name;
  std::function<Intent()> build;
};

// Cases print as their names, so test names stay stable between listing and running.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class NftGolden : public ::testing::TestWithParam<GoldenCase> {};

// BRX_UPDATE_GOLDEN=1 rewrites the files after an intended change; review the diff.
TEST_P(NftGolden, MatchesFileAndNftAcceptsIt) {
  // Unlike ExpectGolden in the AGH tests, any value of BRX_UPDATE_GOLDEN rewrites here, even "0".
  auto r = Render(GetParam().build());
  std::string path = std::string(BRX_SOURCE_DIR) + "/tests/fixtures/nft/" + GetParam().name + ".nft";
  if (std::getenv("BRX_UPDATE_GOLDEN")) std::ofstream(path) << r.text;
  std::ifstream f(path);
  ASSERT_TRUE(f) << "missing golden file " << path;
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(r.text, want.str()) << "rendered ruleset differs from " << path;
  // The message is only evaluated when the check fails, that is when log is non-empty, so front()
  // is never called on an empty vector.
  EXPECT_TRUE(r.log.empty()) << r.log.front();
  ExpectNftAccepts(r.text);
}

INSTANTIATE_TEST_SUITE_P(Intents, NftGolden,
                         ::testing::Values(GoldenCase{"demo", DemoIntent},
                                           GoldenCase{"full-allow", [] { return FullIntent("allow", false); }},
                                           GoldenCase{"full-block-panic", [] { return FullIntent("block", true); }}),
                         [](const auto& info) {
                           // gtest names may hold only letters, digits and underscores, so "-"
                           // becomes "_"; the file names keep their hyphens.
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// `brx render` of a freshly seeded database: the real store's demo rows give the golden.
TEST(Nftables, SeededDemoDatabaseRendersTheDemoGolden) {
  // Goes through the real store (open, seed, load), so the demo golden also pins that DemoIntent
  // matches what SeedDemo writes.
  brx::testing::TempDir dir;
  auto st = brx::store::Store::Open(dir.File("intent.db"));
  brx::store::SeedDemo(*st, brx::Ctx());
  auto r = Render(st->LoadIntent(brx::Ctx()));
  std::ifstream f(std::string(BRX_SOURCE_DIR) + "/tests/fixtures/nft/demo.nft");
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(r.text, want.str());
}

// ---- filter chains ------------------------------------------------------------------

TEST(Nftables, FreshIntentOpensLanServicesAndDeclaresEmptySets) {
  auto r = Render(FreshIntent());
  auto input = r.Chain("input");
  for (const char* want : {"iifname \"lan0\" tcp dport 443 accept", "iifname \"lan0\" udp dport 53 accept",
                           "iifname \"lan0\" tcp dport 53 accept", "iifname \"lan0\" ip protocol icmp accept",
                           "iifname \"wan0\" udp dport 853 log prefix \"brx-DROP wan-dot: \" group 100 drop",
                           "add @dynb_udp { ip saddr timeout 60m }"})
    EXPECT_NE(Find(input, want), -1) << want;
  // The input chain ends with a rate-limited log rule.
  EXPECT_EQ(input.back(), "limit rate 2000/second burst 500 packets log prefix \"brx-DROP input-policy: \" group 100");
  // No "elements =" anywhere: every set is declared empty.
  EXPECT_FALSE(r.Has("elements ="));
  EXPECT_FALSE(r.Has("dport 8443")) << "the WAN listener is off";
  EXPECT_TRUE(r.Has("        oifname \"wan0\" masquerade\n")) << "no WAN address: masquerade";
  // Once each in input6 and forward6.
  EXPECT_EQ(Count(r.text, "ipv6-blocked"), 2);
  // The text ends by closing the last chain and then its table.
  EXPECT_TRUE(r.text.ends_with("    }\n}\n"));
  ExpectNftAccepts(r.text);
}

struct GeoipCase {
  const char* name;
  int64_t enabled;
  bool cidrs;
  const char* mode;
  const char* direction;
  // What each case expects to find: gated accepts, an egress accept or drop, the geoip-drop rule,
  // or the empty-cache comment.
  bool gate, egressAllow, egressBlock, geoipDrop, emptyComment;
};

void PrintTo(const GeoipCase& c, std::ostream* os) { *os << c.name; }

class NftGeoip : public ::testing::TestWithParam<GeoipCase> {};

TEST_P(NftGeoip, GatesAndEgressFollowModeAndDirection) {
  const auto& c = GetParam();
  Intent in = FullIntent("allow", false);
  in.Geoip = {1, c.enabled, c.mode, c.direction};
  if (!c.cidrs) in.GeoipCIDRs.clear();
  auto r = Render(in);
  auto fwd = r.Chain("forward");

  // In allow mode five accepts are gated: the pairing port, the WAN listener and the three enabled
  // forwards (forward 4 is off). Block mode adds one more through its geoip-drop rule.
  EXPECT_EQ(Count(r.text, "ip saddr @allow_v4 "), (c.gate ? 5 : 0) + (c.geoipDrop ? 1 : 0))
      << "pairing, WAN listener and the enabled forwards carry the gate";
  if (c.gate) {
    EXPECT_TRUE(r.Has("iifname \"wan0\" ip saddr @allow_v4 tcp dport 51821 ct state new limit rate 30/minute accept"));
    EXPECT_TRUE(r.Has("iifname \"wan0\" ip saddr @allow_v4 tcp dport 8443 ct state new limit rate 5/minute accept"));
    EXPECT_TRUE(r.Has("iifname \"wan0\" ip saddr @allow_v4 ip daddr 10.10.0.20 tcp dport 443 ct state new accept"));
  }
  EXPECT_EQ(Find(fwd, "ip daddr @allow_v4 accept") != -1, c.egressAllow);
  EXPECT_EQ(Find(fwd, "ip daddr @allow_v4 log prefix \"brx-DROP geoip-egress: \"") != -1, c.egressBlock);
  EXPECT_EQ(r.Has("comment \"geoip-drop\""), c.geoipDrop);
  EXPECT_EQ(r.Has("last-good CIDR cache is empty"), c.emptyComment);
  // When no feature uses the set, no rule may name it at all.
  if (!c.gate && !c.egressAllow && !c.egressBlock && !c.geoipDrop) {
    EXPECT_EQ(Count(r.text, "@allow_v4"), 0) << "no rule names allow_v4";
  }

  int plainAccept = Find(fwd, "iifname \"lan0\" oifname \"wan0\" accept");
  if (c.egressBlock) {
    // In block-both mode the egress drop must come before the plain LAN-to-WAN accept that it
    // would otherwise be shadowed by.
    EXPECT_LT(Find(fwd, "geoip-egress"), plainAccept);
  }
  if (c.egressAllow) {
    EXPECT_EQ(plainAccept, -1) << "allow mode ends LAN-to-WAN with the egress drop";
  }
  if (c.geoipDrop) {
    // The inbound drop must come before the forwarded-port accepts.
    EXPECT_LT(Find(fwd, "geoip-drop"), Find(fwd, "ct state new accept"));
  }
  ExpectNftAccepts(r.text);
}

// Disabled GeoIP renders nothing. An enabled GeoIP with an empty cache adds only its comment and
// gates nothing. Egress rules appear only for direction "both": allow mode accepts the listed
// nets, and block mode drops them.
INSTANTIATE_TEST_SUITE_P(
    Modes, NftGeoip,
    ::testing::Values(GeoipCase{"off", 0, true, "allow", "both", false, false, false, false, false},
                      GeoipCase{"enabled_empty_cache", 1, false, "allow", "both", false, false, false, false, true},
                      GeoipCase{"allow_inbound", 1, true, "allow", "inbound", true, false, false, false, false},
                      GeoipCase{"allow_both", 1, true, "allow", "both", true, true, false, false, false},
                      GeoipCase{"block_inbound", 1, true, "block", "inbound", false, false, false, true, false},
                      GeoipCase{"block_both", 1, true, "block", "both", false, false, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Nftables, PanicDropsPublishedPortsOnly) {
  // Panic drops only DNAT and forward accepts. SNAT, the DNS redirect, reflection SNAT, WireGuard
  // and the pairing port stay.
  auto r = Render(FullIntent("allow", true));
  EXPECT_FALSE(r.Has("ct state new accept")) << "no port-forward accepts";
  EXPECT_FALSE(r.Has("dnat to")) << "no DNAT, no reflection DNAT";
  for (const char* stays : {"iifname \"lan0\" udp dport 53 redirect to :53", "oifname \"wan0\" ip saddr 10.10.0.30 snat to 203.0.113.11",
                            "iifname \"lan0\" ip daddr 10.10.0.20 tcp dport 443 snat to 10.10.0.1",
                            "iifname \"wan0\" udp dport 51820 accept", "tcp dport 51821 ct state new limit rate 30/minute",
                            "oifname \"wan0\" snat to 203.0.113.10"})
    EXPECT_TRUE(r.Has(stays)) << stays;
  ExpectNftAccepts(r.text);
}

// Turning attack protection off removes the meters, but the dynamic sets stay and are still
// dropped twice, once in input and once in forward.
TEST(Nftables, AttackProtectionOffKeepsSetsAndTheirDrops) {
  Intent in = DemoIntent();
  in.Attack.Enabled = 0;
  auto r = Render(in);
  EXPECT_FALSE(r.Has("# auto-block meters")) << "no meter comment";
  EXPECT_FALSE(r.Has("meter m_")) << "no meter rule";
  for (const char* set : {"dynb_syn", "dynb_udp", "dynb_conn"}) {
    EXPECT_TRUE(r.Has(std::string("    set ") + set + " {")) << set;
    EXPECT_EQ(Count(r.text, std::string("ip saddr @") + set + " log prefix"), 2) << set << " drops in input and forward";
  }
  ExpectNftAccepts(r.text);
}

TEST(Nftables, MetersKeepTheirOrderAndSuffixes) {
  auto r = Render(DemoIntent());
  for (const char* chain : {"input", "forward"}) {
    auto c = r.Chain(chain);
    // The forward chain's meters carry the _brx suffix, so no meter name is shared with the input
    // chain.
    std::string sfx = std::string(chain) == "forward" ? "_brx" : "";
    int syn = Find(c, "meter m_syn" + sfx + " { ip saddr limit rate over 50/second }");
    int conn = Find(c, "meter m_conn" + sfx + " { ip saddr limit rate over 100/second }");
    int udp = Find(c, "meta l4proto udp meter m_udp" + sfx + " { ip saddr limit rate over 200/second }");
    ASSERT_NE(syn, -1) << chain;
    EXPECT_LT(syn, conn) << chain;
    EXPECT_LT(conn, udp) << chain;
    // never_block accepts come before manual_block drops, and the set drops come before the
    // meters.
    EXPECT_LT(Find(c, "@never_block accept"), Find(c, "@manual_block"));
    EXPECT_LT(Find(c, "@dynb_conn log prefix"), syn) << "set drops stand before the meters";
  }
}

// The pairing port is the listen port plus one (51820 + 1 = 51821) and opens even while the VPN
// identity is disabled.
TEST(Nftables, PairingWindowOpensPortAboveListenPortEvenWithVpnOff) {
  Intent in = DemoIntent();
  in.VPNIdentity = {1, "priv", "pub", 51820, 0, "hub_spoke", 0};
  in.PairingWindowOpen = true;
  auto r = Render(in);
  EXPECT_TRUE(r.Has("        iifname \"wan0\" tcp dport 51821 ct state new limit rate 30/minute accept\n"));
  EXPECT_FALSE(r.Has("udp dport 51820"));
  in.PairingWindowOpen = false;
  EXPECT_FALSE(Render(in).Has("51821"));
  ExpectNftAccepts(r.text);
}

TEST(Nftables, DnsScopingAllowsListedNetworksThenDropsTheRest) {
  Intent in = DemoIntent();
  in.Lan = {1, "192.168.1.1", 24};
  // Subnet 1 is denied DNS and subnet 3 is disabled; neither may appear in the ruleset.
  in.LanSubnets = {{1, "10.20.0.1", 24, 0, 0, "", "", 0, 1, 1, "denied"},
                   {2, "10.30.0.1", 24, 0, 0, "", "", 0, 0, 1, "allowed"},
                   {3, "10.50.0.1", 24, 0, 0, "", "", 0, 0, 0, "disabled"}};
  auto r = Render(in);
  auto input = r.Chain("input");
  std::vector<std::string> want = {
      "iifname \"lan0\" ip saddr 192.168.1.0/24 udp dport 53 accept",
      "iifname \"lan0\" ip saddr 192.168.1.0/24 tcp dport 53 accept",
      "iifname \"lan0\" ip saddr 10.30.0.0/24 udp dport 53 accept",
      "iifname \"lan0\" ip saddr 10.30.0.0/24 tcp dport 53 accept",
      "iifname \"lan0\" udp dport 53 log prefix \"brx-DROP dns-subnet-denied: \" group 100 drop",
      "iifname \"lan0\" tcp dport 53 log prefix \"brx-DROP dns-subnet-denied: \" group 100 drop"};
  int at = Find(input, want[0]);
  ASSERT_NE(at, -1);
  // The six lines must be consecutive: the accepts for the LAN and the allowed subnet, then the
  // lan0 drops.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(input[at + i], want[i]);
  EXPECT_FALSE(r.Has("10.20.0.0") || r.Has("10.50.0.0"));
  ExpectNftAccepts(r.text);

  in.LanSubnets[0].Enabled = 0;  // a disabled denial turns scoping off
  // Returns whether scoping is on and the networks allowed DNS.
  auto [on, nets] = render::dnsScopedLAN(in);
  EXPECT_FALSE(on);
  EXPECT_TRUE(nets.empty());
}

TEST(Nftables, LanNetCIDR) {
  struct {
    const char* addr;
    int64_t prefix;
    const char* want;
  } cases[] = {{"192.168.1.1", 24, "192.168.1.0/24"}, {"10.30.7.9", 16, "10.30.0.0/16"},
               {"10.0.0.1", 32, "10.0.0.1/32"},      {"10.0.0.1", 0, "10.0.0.0/24"},
               {"10.0.0.1", 33, "10.0.0.0/24"},      {"::ffff:192.168.9.4", 24, "192.168.9.0/24"},
               {"2001:db8::1", 64, ""},              {"", 24, ""},
               {"nas.local", 24, ""},                {"192.168.1.256", 24, ""}};
  for (const auto& c : cases) EXPECT_EQ(render::lanNetCIDR(c.addr, c.prefix), c.want) << c.addr << "/" << c.prefix;
}

// ---- sets ---------------------------------------------------------------------------

TEST(Nftables, SetElementsAreParsedAndCarryTheirForms) {
  auto r = Render(FullIntent("allow", false));
  // Manual blocks gain /32 on bare hosts, while threat_out entries keep the form they were given.
  EXPECT_TRUE(r.Has("elements = { 203.0.113.9/32, 198.51.100.0/24 }")) << "manual blocks; the auto row stays out";
  EXPECT_FALSE(r.Has("192.0.2.77"));
  EXPECT_TRUE(r.Has("elements = { 10.10.0.0/24 }"));
  EXPECT_TRUE(r.Has("elements = { 45.95.168.0/24, 185.220.101.4 }")) << "threat_out as given";
  EXPECT_TRUE(r.Has("elements = { 185.220.101.0/28 }")) << "threat_allow without the IPv6 rule";
  EXPECT_TRUE(r.Has("elements = { 1.6.0.0/15, 14.139.0.0/16, 103.21.244.0/22, 117.192.0.0/10 }"));
}

// Overlapping entries are normal (a manual block inside a blocked range, overlapping feeds
// or country lists); without auto-merge nft refuses them with "conflicting intervals".
TEST(Nftables, OverlappingSetEntriesStillLoad) {
  Intent in = DemoIntent();
  // Duplicate prefixes and overlapping ranges are fed to all five interval sets at once.
  in.GeoipCIDRs = {"1.6.0.0/15", "1.6.0.0/15", "1.7.3.0/24"};
  in.NeverBlocks = {{1, "10.10.0.0/24", ""}, {2, "10.10.0.5", ""}, {3, " 10.0.0.0/8 ", ""}};
  in.BlockedIPs = {{1, "198.51.100.0/24", "manual", "", 0, "t", ""}, {2, "198.51.100.7", "manual", "", 0, "t", ""}};
  in.ThreatEnabled = true;
  in.ThreatOutCIDRs = {"45.95.0.0/16", "45.95.168.0/24"};
  in.ThreatIPRules = {{1, "allow", "8.8.8.0/24", "outbound", 1, "", "t"}, {2, "allow", "8.8.8.8", "outbound", 1, "", "t"}};
  auto r = Render(in);
  // allow_v4, never_block, manual_block, threat_out and threat_allow each carry auto-merge.
  EXPECT_EQ(Count(r.text, "auto-merge"), 5) << "every interval set merges";
  EXPECT_TRUE(r.Has("elements = { 10.10.0.0/24, 10.10.0.5, 10.0.0.0/8 }")) << "never_block entries as stored, trimmed";
  EXPECT_TRUE(r.log.empty());
  ExpectNftAccepts(r.text);
}

struct BadElementCase {
  const char* set;
  std::function<void(Intent&, const std::string&)> inject;
};

TEST(Nftables, EntriesThatAreNotIPv4AreLeftOutAndLogged) {
  std::vector<BadElementCase> cases = {
      {"allow_v4", [](Intent& in, const std::string& v) { in.GeoipCIDRs.push_back(v); }},
      {"never_block", [](Intent& in, const std::string& v) { in.NeverBlocks.push_back({9, v, ""}); }},
      {"manual_block", [](Intent& in, const std::string& v) { in.BlockedIPs.push_back({9, v, "manual", "", 0, "t", ""}); }},
      {"threat_out", [](Intent& in, const std::string& v) { in.ThreatOutCIDRs.push_back(v); }},
      {"threat_allow",
       [](Intent& in, const std::string& v) { in.ThreatIPRules.push_back({9, "allow", v, "outbound", 1, "", "t"}); }},
  };
  // Bad values include a prefix of 33, an octet of 300, set-closing text, an embedded newline, a
  // host name and a leading zero.
  const std::vector<std::string> bad = {"2001:db8::/32", "10.0.0.0/33", "203.0.113.300", "1.2.3.4 }; flush ruleset; {",
                                        "10.0.0.1\nchain x", "example.com", "010.0.0.1"};
  for (const auto& c : cases) {
    for (const auto& v : bad) {
      // An IPv6 allow rule is skipped without a log line, so only values without ':' can be
      // checked for the log.
      if (std::string(c.set) == "threat_allow" && v.find(':') != std::string::npos) continue;  // IPv6 allows skip quietly
      Intent in = FullIntent("allow", false);
      c.inject(in, v);
      auto r = Render(in);
      // Only the text before a newline is searched, which is the part that would land on the set's
      // own line.
      EXPECT_FALSE(r.Has(v.substr(0, v.find('\n')))) << c.set << " took " << v;
      EXPECT_TRUE(r.Logged(std::string("set ") + c.set + ": left out")) << c.set << " " << v;
    }
    // One bad entry among good ones still leaves a ruleset that loads.
    Intent in = FullIntent("allow", false);
    // A value that would close the set and flush the ruleset, placed among good entries, must
    // still leave a ruleset nft loads.
    c.inject(in, "1.2.3.4 }; flush ruleset; {");
    ExpectNftAccepts(Render(in).text);
  }
}

TEST(Nftables, GeoipCacheWithoutUsablePrefixesGatesNothing) {
  Intent in = FullIntent("allow", false);
  // With no usable IPv4 prefix the cache counts as empty, exactly as when it holds nothing.
  in.GeoipCIDRs = {"2001:db8::/32", "garbage"};
  auto r = Render(in);
  EXPECT_TRUE(r.Has("last-good CIDR cache is empty"));
  EXPECT_EQ(Count(r.text, "@allow_v4"), 0);
  ExpectNftAccepts(r.text);
}

// ---- tunnel ACLs --------------------------------------------------------------------

TEST(Nftables, TunnelAclLines) {
  // Protocol "any" drops the port, while udp without a port becomes meta l4proto udp. The disabled
  // ACL 9 must not appear between the accept and the two wg0 drops.
  struct {
    brx::store::VPNACL acl;
    const char* want;
  } cases[] = {
      {{1, 1, "inbound", "10.2.0.0/16", "10.1.1.5", "tcp", "443", 1, ""},
       "iifname \"wg0\" ip saddr 10.2.0.0/16 ip daddr 10.1.1.5 tcp dport 443 accept"},
      {{2, 1, "outbound", "", "10.2.0.9", "any", "", 1, ""}, "oifname \"wg0\" ip daddr 10.2.0.9 accept"},
      {{3, 1, "inbound", "", "10.1.1.5", "any", "22", 1, ""}, "iifname \"wg0\" ip daddr 10.1.1.5 accept"},
      {{4, 1, "inbound", "", "10.1.1.5", "udp", "", 1, ""}, "iifname \"wg0\" ip daddr 10.1.1.5 meta l4proto udp accept"},
      {{5, 1, "outbound", "10.1.0.0/24", "10.2.0.9", "tcp", "8000-8080", 1, ""},
       "oifname \"wg0\" ip saddr 10.1.0.0/24 ip daddr 10.2.0.9 tcp dport 8000-8080 accept"},
  };
  for (const auto& c : cases) {
    Intent in = DemoIntent();
    in.VPNIdentity = {1, "priv", "pub", 51820, 1, "hub_spoke", 0};
    // This single peer renders no open accept, so the case's ACL line directly follows the tunnel
    // comment.
    in.VPNPeers = {{1, "site", "k", "198.51.100.7", 51820, "10.2.0.0/16", 25, 1, 1, "t", ""}};
    in.VPNACLs = {c.acl, {9, 1, "inbound", "", "10.9.9.9", "tcp", "1", 0, "disabled"}};
    auto fwd = Render(in).Chain("forward");
    int at = Find(fwd, "# WireGuard tunnel forwarding");
    ASSERT_NE(at, -1);
    ASSERT_GE(fwd.size(), static_cast<size_t>(at + 4));
    EXPECT_EQ(fwd[at + 1], c.want);
    EXPECT_EQ(fwd[at + 2], "iifname \"wg0\" log prefix \"brx-DROP tunnel-acl-in: \" group 100 drop");
    EXPECT_EQ(fwd[at + 3], "oifname \"wg0\" log prefix \"brx-DROP tunnel-acl-out: \" group 100 drop");
    ExpectNftAccepts(Render(in).text);
  }
}

TEST(Nftables, OpenPeersAcceptTheWholeTunnelBeforeAcls) {
  Intent in = FullIntent("allow", false);
  in.VPNPeers.push_back({3, "branch-goa-2", "k3", "198.51.100.9", 51820, "10.4.0.0/16", 25, 0, 1, "t", ""});
  auto fwd = Render(in).Chain("forward");
  int open = Find(fwd, "iifname \"wg0\" oifname \"lan0\" accept");
  // Each open peer accepts all wg0-to-lan0 traffic, ahead of the ACL accepts.
  EXPECT_EQ(std::count(fwd.begin(), fwd.end(), "iifname \"wg0\" oifname \"lan0\" accept"), 2) << "once per open peer";
  EXPECT_LT(open, Find(fwd, "tcp dport 443 accept"));
  in.VPNIdentity.Enabled = 0;
  // With the identity disabled no rule names wg0 at all.
  EXPECT_FALSE(Render(in).Has("wg0"));
}

// ---- values nft would refuse --------------------------------------------------------

struct UnsafeCase {
  const char* name;
  std::function<void(Intent&)> mutate;
  std::vector<std::string> present, absent;
  std::string logged;
};

void PrintTo(const UnsafeCase& c, std::ostream* os) { *os << c.name; }

class NftUnsafe : public ::testing::TestWithParam<UnsafeCase> {};

// Each case changes one value. The listed strings must be present or absent, the named log text
// must appear, and nft must still accept the result.
TEST_P(NftUnsafe, RendersTheSafeEquivalentAndNftAcceptsIt) {
  const auto& c = GetParam();
  Intent in = FullIntent("allow", false);
  c.mutate(in);
  auto r = Render(in);
  for (const auto& s : c.present) EXPECT_TRUE(r.Has(s)) << "missing: " << s;
  for (const auto& s : c.absent) EXPECT_FALSE(r.Has(s)) << "present: " << s;
  if (!c.logged.empty()) {
    EXPECT_TRUE(r.Logged(c.logged)) << "no log line with: " << c.logged;
  }
  ExpectNftAccepts(r.text);
}

// Cases: a zero or negative meter rate drops that one meter. A timeout of 0 stays 0m, a negative
// one becomes 0m and a huge one is capped at 99999999m. A WAN listener rate of 0 keeps it closed.
// Listen port 65535 or INT64_MAX closes the pairing port, since one above it is no port. A
// reversed range is reordered and padded ports are trimmed. A forward with an IPv6 host, text in
// its port or an unknown WAN ID is left out while pf-2 stays. An IPv6 WAN means masquerade, an
// IPv6 LAN drops reflection SNAT, and an IPv6 ACL is left out.
INSTANTIATE_TEST_SUITE_P(
    Values, NftUnsafe,
    ::testing::Values(
        UnsafeCase{"meter_rate_zero", [](Intent& in) { in.Attack.SynRate = 0; },
                   {"meter m_conn {", "meter m_udp_brx {"}, {"m_syn"}, "syn meter left out"},
        UnsafeCase{"meter_rate_negative", [](Intent& in) { in.Attack.UDPRate = -3; }, {"meter m_syn {"}, {"m_udp"},
                   "udp meter left out"},
        UnsafeCase{"timeout_zero_never_expires", [](Intent& in) { in.Attack.AutoBlockMinutes = 0; }, {"timeout 0m"}, {}, ""},
        UnsafeCase{"timeout_negative", [](Intent& in) { in.Attack.AutoBlockMinutes = -5; }, {"timeout 0m"}, {"-5"},
                   "auto-block minutes -5"},
        UnsafeCase{"timeout_huge", [](Intent& in) { in.Attack.AutoBlockMinutes = 1000000000000; }, {"timeout 99999999m"},
                   {}, "auto-block minutes"},
        UnsafeCase{"wan_listener_rate_zero", [](Intent& in) { in.MgmtListeners[1].RateLimit = 0; }, {}, {"dport 8443"},
                   "WAN listener left closed"},
        UnsafeCase{"listen_port_top", [](Intent& in) { in.VPNIdentity.ListenPort = 65535; }, {"udp dport 65535 accept"},
                   {"65536", "30/minute"}, "pairing port left closed"},
        UnsafeCase{"listen_port_huge", [](Intent& in) { in.VPNIdentity.ListenPort = INT64_MAX; }, {}, {"30/minute"},
                   "pairing port left closed"},
        UnsafeCase{"reversed_range", [](Intent& in) { in.PortForwards[2].WanPort = "20100-20000"; },
                   {"udp dport 20000-20100 counter"}, {"20100-20000"}, ""},
        UnsafeCase{"padded_ports", [](Intent& in) { in.PortForwards[0].LanPort = " 8443 "; },
                   {"dnat to 10.10.0.20:8443 comment \"pf-1\"", "ip daddr 10.10.0.20 tcp dport 8443 ct state new"}, {}, ""},
        UnsafeCase{"ipv6_lan_host", [](Intent& in) { in.PortForwards[0].LanHost = "fd00::20"; }, {"pf-2"},
                   {"fd00::20", "pf-1\""}, "port forward 1 left out"},
        UnsafeCase{"text_lan_port", [](Intent& in) { in.PortForwards[0].LanPort = "443 accept; tcp dport 22"; }, {"pf-2"},
                   {"pf-1\"", "dport 22"}, "port forward 1 left out"},
        UnsafeCase{"missing_wan_address", [](Intent& in) { in.PortForwards[0].WanIPID = 99; }, {"pf-2"}, {"pf-1\""},
                   "port forward 1 left out"},
        UnsafeCase{"ipv6_primary_wan", [](Intent& in) { in.WanIPs[0].Address = "2001:db8::10"; },
                   {"oifname \"wan0\" masquerade"}, {"2001:db8::10"}, "masquerading instead"},
        UnsafeCase{"ipv6_lan_address", [](Intent& in) { in.Lan.Address = "fd00::1"; }, {"dnat to 10.10.0.20:443\n"},
                   {"snat to fd00::1"}, "reflection SNAT left out"},
        UnsafeCase{"ipv6_acl", [](Intent& in) { in.VPNACLs[0].SrcCIDR = "fd00:2::/64"; }, {"tunnel-acl-in"},
                   {"fd00:2::/64"}, "tunnel ACL 1 left out"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- interfaces, IPv6 and NAT -------------------------------------------------------

TEST(Nftables, RenamedWanAppearsInEveryWanRule) {
  // The two names replace wan0 and lan0; no rule may keep the default WAN name.
  auto r = Render(FullIntent("block", false), render::Inputs{"enp1s0", "lan0"});
  EXPECT_FALSE(r.Has("wan0"));
  EXPECT_TRUE(r.Has("iifname \"enp1s0\" ct state new tcp flags syn meter m_syn {"));
  EXPECT_TRUE(r.Has("iifname != { \"enp1s0\", \"lan0\" } accept"));
  EXPECT_TRUE(r.Has("oifname \"enp1s0\" snat to 203.0.113.10"));
  ExpectNftAccepts(r.text);
}

// Outside filter mode, each IPv6 chain is one line: it accepts IPv4, loopback, established traffic
// and other interfaces, then logs the rest at the rate limit before the drop policy.
TEST(Nftables, Ipv6BlockedIsTwoOneLineChains) {
  auto r = Render(DemoIntent());
  const std::string blockLog = "limit rate 2000/second burst 500 packets log prefix \"brx-DROP ipv6-blocked: \" group 100";
  EXPECT_TRUE(r.Has(
      "    chain input6  { type filter hook input  priority filter; policy drop; meta nfproto ipv4 accept; iif \"lo\" "
      "accept; ct state established,related accept; iifname != { \"wan0\", \"lan0\" } accept; " +
      blockLog + "; }\n    chain forward6 { type filter hook forward priority filter; policy drop; meta nfproto ipv4 "
                 "accept; " +
      blockLog + "; }\n}\n"));
  EXPECT_FALSE(r.Has("wan-dns6"));
}

TEST(Nftables, Ipv6FilterChains) {
  auto r = Render(FullIntent("allow", false));
  auto in6 = r.Chain("input6");
  std::vector<std::string> want = {
      "iifname \"lan0\" tcp dport 443 accept",
      "iifname \"lan0\" udp dport 53 accept",
      "iifname \"lan0\" tcp dport 53 accept",
      "iifname \"wan0\" udp dport 53 log prefix \"brx-DROP wan-dns6: \" group 100 drop",
      "iifname \"wan0\" tcp dport 53 log prefix \"brx-DROP wan-dns6: \" group 100 drop",
      "iifname \"wan0\" udp dport 853 log prefix \"brx-DROP wan-dot6: \" group 100 drop",
      "iifname \"wan0\" tcp dport 853 log prefix \"brx-DROP wan-dot6: \" group 100 drop",
      "icmpv6 type { echo-request, nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, nd-router-advert } accept",
      "limit rate 2000/second burst 500 packets log prefix \"brx-DROP ipv6-input-policy: \" group 100"};
  // The first seven lines of input6 are not checked; exactly the listed rules must follow them.
  ASSERT_EQ(in6.size(), 7 + want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), in6.begin() + 7));
  // IPv6 never opens the WAN listener, WireGuard or pairing ports.
  for (const char* never : {"8443", "51820", "51821"})
    EXPECT_EQ(Find(in6, never), -1) << "IPv6 opens no WAN port: " << never;
  auto fwd6 = r.Chain("forward6");
  EXPECT_EQ(fwd6.back(), "limit rate 2000/second burst 500 packets log prefix \"brx-DROP ipv6-forward-policy: \" group 100");
  // The DNS-over-TLS bypass drop must come before the LAN-to-WAN accept.
  EXPECT_LT(Find(fwd6, "ipv6-dot-bypass"), Find(fwd6, "iifname \"lan0\" oifname \"wan0\" accept"));
}

TEST(Nftables, NatTableWithReflection) {
  Intent in = DemoIntent();
  in.Lan = {1, "192.168.1.1", 24};
  in.WanIPs = {{7, "203.0.113.11", 24, "203.0.113.1", 1}};
  // Forward 3 maps WAN 443 to LAN 8443. Forward 4 is disabled, so it gets no DNAT, but its SNAT
  // line stays.
  in.PortForwards = {{3, 7, "tcp", "443", "192.168.1.20", "8443", 0, 1, ""},
                     {4, 7, "udp", "5000", "192.168.1.30", "5000", 1, 0, "disabled, snat kept"}};
  auto r = Render(in);
  std::string nat = r.text.substr(r.text.find("table ip nat {"));
  // Order: a logged, counted DNAT per forward, reflection DNAT from the LAN, the DNS redirects,
  // per-forward SNAT, reflection SNAT to the LAN address, and last the SNAT to the primary WAN.
  EXPECT_EQ(nat,
            "table ip nat {\n"
            "    chain prerouting {\n"
            "        type nat hook prerouting priority dstnat;\n"
            "        iifname \"wan0\" ip daddr 203.0.113.11 tcp dport 443 counter log prefix \"brx-DNAT published: \" "
            "group 100 dnat to 192.168.1.20:8443 comment \"pf-3\"\n"
            "        iifname \"lan0\" ip daddr 203.0.113.11 tcp dport 443 dnat to 192.168.1.20:8443\n"
            "        iifname \"lan0\" udp dport 53 redirect to :53\n"
            "        iifname \"lan0\" tcp dport 53 redirect to :53\n"
            "    }\n"
            "    chain postrouting {\n"
            "        type nat hook postrouting priority srcnat;\n"
            "        oifname \"wan0\" ip saddr 192.168.1.30 snat to 203.0.113.11\n"
            "        iifname \"lan0\" ip daddr 192.168.1.20 tcp dport 8443 snat to 192.168.1.1\n"
            "        oifname \"wan0\" snat to 203.0.113.11\n"
            "    }\n"
            "}\n");
  ExpectNftAccepts(r.text);

  in.Lan.Address = "";  // reflection DNAT stays, reflection SNAT needs the LAN address
  auto noLan = Render(in);
  EXPECT_TRUE(noLan.Has("iifname \"lan0\" ip daddr 203.0.113.11 tcp dport 443 dnat to"));
  EXPECT_FALSE(noLan.Has("snat to 192.168.1.1"));

  in.System.NatReflection = 0;
  // With reflection off, neither the reflection DNAT nor the reflection SNAT is written.
  EXPECT_EQ(Count(Render(in).text, "iifname \"lan0\" ip daddr"), 0);
}

// Each row left out is listed by table and id with the reason its log line gives; a
// value that is no row of its own (a GeoIP prefix) and a blank one are not.
TEST(NftLeftOut, ListsTheRowsLeftOutByTableAndID) {
  Intent in = FullIntent("allow", false);
  std::vector<render::LeftOutRow> none;
  // The last argument collects left-out rows; the full intent has none.
  render::Nftables(in, {}, {}, &none);
  EXPECT_TRUE(none.empty());

  in.PortForwards[0].LanPort = "-80";
  in.VPNACLs[0].DstIP = "10.10.0";
  // The blank entry 8 is skipped without a row.
  in.NeverBlocks = {{7, "not-a-prefix", "x"}, {8, "  ", "blank"}};
  in.BlockedIPs[0].Address = "2001:db8::9";
  in.ThreatIPRules[0].CIDR = "185.220.101.0/33";
  in.GeoipCIDRs.push_back("999.1.0.0/16");
  std::vector<std::string> log;
  std::vector<render::LeftOutRow> rows;
  const std::string text = render::Nftables(
      in, {}, [&](std::string_view l) { log.emplace_back(l); }, &rows);
  const int64_t pf = in.PortForwards[0].ID;
  // Rows appear in render order, each giving its table, row ID and the reason text that its log
  // line also carries.
  EXPECT_EQ(rows, (std::vector<render::LeftOutRow>{
                      {"never_block", 7, "\"not-a-prefix\" is not an IPv4 address or prefix"},
                      {"blocked_ip", 1, "\"2001:db8::9\" is not an IPv4 address or prefix"},
                      {"threat_ip_rule", 1, "\"185.220.101.0/33\" is not an IPv4 address or prefix"},
                      {"vpn_acl", 1, "dst_ip \"10.10.0\" is not an IPv4 address"},
                      {"port_forward", pf, "lan_port \"-80\" is not a port or range"},
                  }));
  for (const auto& r : rows)
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
      return l.find(r.why) != std::string::npos;
    })) << r.why;
  // The bad GeoIP prefix is logged even though it produces no row.
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("999.1.0.0/16") != std::string::npos; }));
  // Passing the row list does not change the output text.
  EXPECT_EQ(render::Nftables(in, {}), text) << "the list changes nothing of the text";
  ExpectNftAccepts(text);
}

// ---- the fail-closed ruleset -------------------------------------------------------

// Whatever the intent holds, nft takes it: a value that does not fit is left out, never
// printed; the WAN side has no rule of its own and nothing is forwarded.
TEST(FailClosed, LoadsForEveryInputAndOpensOnlyTheLANManagement) {
  struct Case {
    const char* name;
    render::FailClosedInputs in;
    const char* lanRule;  // "" for none
  } cases[] = {
      {"defaults", {}, "iifname \"lan0\" tcp dport { 22, 443 } accept"},
      {"address and port",
       {"enp2s0", "192.168.7.1", 8443},
       "iifname \"enp2s0\" ip daddr 192.168.7.1 tcp dport { 22, 8443 } accept"},
      {"console on the SSH port", {"lan0", "10.0.0.1", 22}, "iifname \"lan0\" ip daddr 10.0.0.1 tcp dport 22 accept"},
      {"port out of range", {"lan0", "", 70000}, "iifname \"lan0\" tcp dport { 22, 443 } accept"},
      {"address not IPv4", {"lan0", "fd00::1\"; flush ruleset", 443}, "iifname \"lan0\" tcp dport { 22, 443 } accept"},
      {"name nft cannot take", {"lan\" accept #", "192.168.1.1", 443}, ""},
      {"no name", {"", "192.168.1.1", 443}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = render::FailClosedRuleset(c.in);
    std::istringstream is(text);
    std::vector<std::string> accepts;
    for (std::string line; std::getline(is, line);)
      if (line.find("accept") != std::string::npos && line.find("iifname") != std::string::npos)
        accepts.push_back(line.substr(line.find_first_not_of(' ')));
    // *c.lanRule is false for "", which means no accept line is expected.
    EXPECT_EQ(accepts, *c.lanRule ? std::vector<std::string>{c.lanRule} : std::vector<std::string>{}) << text;
    EXPECT_NE(text.find("chain input {\n        type filter hook input priority filter; policy drop;\n        iif "
                        "\"lo\" accept\n        ct state established,related accept\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("chain forward {\n        type filter hook forward priority filter; policy drop;\n    }"),
              std::string::npos)
        << text;
    // The WAN interface never appears, so nothing on it is accepted.
    EXPECT_EQ(text.find("wan0"), std::string::npos) << text;
    ExpectNftAccepts(text);
  }
}

// What the intent says of its LAN management: its address and the LAN listener's port.
TEST(FailClosed, TakesTheLANAddressAndConsolePortFromTheIntent) {
  Intent in;
  in.Lan.Address = " 192.168.9.1 ";
  for (auto [iface, port] : {std::pair{"wan", 9443}, std::pair{"lan", 8443}}) {
    brx::store::MgmtListener l;
    l.Iface = iface;
    l.Port = port;
    in.MgmtListeners.push_back(l);
  }
  // The interface comes from the argument and the LAN address is trimmed. The port is the LAN
  // listener's 8443, ignoring the WAN listener's 9443.
  EXPECT_EQ(render::FailClosedFor(in, "enp3s0"), (render::FailClosedInputs{"enp3s0", "192.168.9.1", 8443}));
  EXPECT_EQ(render::FailClosedOpening(render::FailClosedFor(in, "enp3s0")),
            "only the console (port 8443) and SSH (port 22) answer on enp3s0");
  // An empty intent gives default inputs, which render as the "defaults" case above.
  EXPECT_EQ(render::FailClosedFor(Intent{}, "lan0"), (render::FailClosedInputs{}));
}

}  // namespace
