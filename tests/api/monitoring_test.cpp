// The monitoring endpoints over a real listener: conntrack and nft answered by the recording
// runner, the alert tables in a real store, the test firing through a real alert worker
// with a stand-in mail program.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/recording_sendmail.h"
#include "workers/alerts.h"

namespace brx::api::testing {
namespace {

// Builds a runner result with the given standard output and error and the status exec::Result
// defaults to. Tests use it to script what conntrack or nft prints for a matched command line.
exec::Result Output(std::string out, std::string err = "") {
  exec::Result r;
  r.out = std::move(out);
  r.err = std::move(err);
  return r;
}
// A result with status 1 and a tracker error on standard error. Each endpoint fed it must still
// answer 200, with its own empty or "unavailable" shape rather than an error status.
exec::Result Failed() {
  exec::Result r;
  r.status = 1;
  r.err = "conntrack v1.4.7 (conntrack-tools): Operation failed: No such file or directory";
  return r;
}

// The exact argv the list endpoints run. Scripted answers are keyed on it, so a change to the
// server's listing flags must be mirrored here, or the runner will not answer the call.
const std::vector<std::string> kConntrackList = {"conntrack", "-L", "-o", "extended"};

// Three flows as conntrack prints them (both directions on one line), the summary on
// standard error.
const char* kFlows =
    "ipv4     2 tcp      6 431999 ESTABLISHED src=192.168.1.5 dst=93.184.216.34 sport=51000 dport=443 packets=10 "
    "bytes=1000 src=93.184.216.34 dst=203.0.113.2 sport=443 dport=51000 packets=12 bytes=9000 [ASSURED] mark=0 use=1\n"
    "\n"
    "ipv4     2 udp      17 29 src=192.168.1.50 dst=1.1.1.1 sport=40000 dport=53 packets=1 bytes=70 src=1.1.1.1 "
    "dst=203.0.113.2 sport=53 dport=40000 packets=1 bytes=130 mark=0 use=1\n"
    "ipv4     2 tcp      6 100 ESTABLISHED src=198.51.100.7 dst=203.0.113.2 sport=6000 dport=8443 packets=3 "
    "bytes=300 src=192.168.1.5 dst=198.51.100.7 sport=443 dport=6000 packets=3 bytes=200 [ASSURED] mark=0 use=1\n";
// Goes to standard error, never standard output, so the parser must ignore it: it counts as no
// flow, and text found only in it matches no filter.
const char* kSummary = "conntrack v1.4.7 (conntrack-tools): 3 flow entries have been shown.\n";

// Users are added before Serve starts the listener, and both sessions are signed in after it.
// admin and viewer hold the session cookie values that As sends, and slowGet sets viewer directly
// as the Cookie header.
class Monitoring : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    AddUser("admin", "pw-admin-1");
    AddUser("viewer", "pw-viewer-1", "readonly");
    Serve();
    admin = SignIn("admin", "pw-admin-1");
    viewer = SignIn("viewer", "pw-viewer-1");
  }
  // Always reads as the read-only viewer, so every read in these tests also proves a readonly
  // account may read. A status other than want is reported, but the body is still parsed and
  // returned.
  Json GetJSON(const std::string& target, int want = 200) {
    auto r = As(viewer, "GET", target);
    EXPECT_EQ(r.status, want) << target << ": " << r.body;
    return ParseJSON(r.body);
  }
  // rfind at position 0 is a starts-with test against program plus a space. So "conntrack" matches
  // both the listing and the drop lines, while "conntrack -D" matches only drops.
  std::vector<std::string> CallsOf(const std::string& program) {
    std::vector<std::string> out;
    for (const auto& l : runner.CallLines())
      if (l.rfind(program + " ", 0) == 0) out.push_back(l);
    return out;
  }
  // Every audit action in insertion order (ascending id), so tests can count the rows one action
  // left.
  std::vector<std::string> AuditActions() {
    std::vector<std::string> out;
    for (const auto& r : st->DB().Query("SELECT action FROM audit_log ORDER BY id")) out.push_back(store::AsText(r[0]));
    return out;
  }
  // INSERT OR REPLACE on id 1 overwrites the single LAN row rather than adding one. The prefix
  // loop relies on this to switch prefixes between requests.
  void SetLAN(const std::string& addr, int prefix) {
    st->DB().Exec("INSERT OR REPLACE INTO lan_iface (id,address,prefix) VALUES (1,?,?)", {addr, int64_t{prefix}});
  }

  std::string admin, viewer;
};

// Each endpoint gets two requests. The first carries no session and must be 401. The second is as
// the viewer and must be 200 for reads or 403 for admin-only changes. A "{}" body goes even with
// GETs.
TEST_F(Monitoring, GuardsSessionReadsAndAdminChanges) {
  struct Case {
    const char* method;
    const char* target;
    bool admin;
  };
  const Case cases[] = {
      {"GET", "/api/metrics", false},         {"GET", "/api/connections", false},
      {"GET", "/api/bandwidth/usage", false}, {"GET", "/api/firewall/stats", false},
      {"GET", "/api/audit", false},           {"GET", "/api/alerts", false},
      {"GET", "/api/alerts/history", false},  {"DELETE", "/api/connections/1?ip=203.0.113.9", true},
      {"PUT", "/api/alerts", true},           {"POST", "/api/alerts", true},
      {"DELETE", "/api/alerts/1", true},      {"POST", "/api/alerts/test", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(Do(k.method, k.target, "{}").status, 401) << k.method << " " << k.target;
    const auto r = As(viewer, k.method, k.target, "{}");
    if (k.admin) EXPECT_EQ(r.status, 403) << k.method << " " << k.target;
    else EXPECT_EQ(r.status, 200) << k.method << " " << k.target << ": " << r.body;
  }
  // Nothing the read-only account tried reached conntrack.
  EXPECT_TRUE(CallsOf("conntrack -D").empty());
}

// One listing of kFlows checks parsing, numbering, filtering and the limit.
TEST_F(Monitoring, ConnectionsAreParsedFlowsWithTheirLineNumbersAndCountBeyondTheLimit) {
  runner.On(kConntrackList, Output(kFlows, kSummary));
  auto j = GetJSON("/api/connections");
  // Three flows; the blank line and the tracker's closing summary are no flows.
  ASSERT_EQ(j["rows"].size(), 3u) << j.dump();
  // total counts the matching flows before the limit is applied. limit echoes the one used: 2000
  // when none is given.
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["limit"], 2000);
  EXPECT_EQ(j["truncated"], false);
  EXPECT_EQ(CallsOf("conntrack"), std::vector<std::string>{"conntrack -L -o extended"});
  // Each flow parsed once: the original direction's addresses and ports, the state where the
  // protocol has one, and packets and bytes of both directions.
  struct Want {
    int id;
    const char *proto, *state, *src, *dst;
    int sport, dport, packets, bytes;
  };
  // The sums come from both directions. For the first flow, packets are 10+12=22 and bytes are
  // 1000+9000=10000. The udp flow gives 1+1 and 70+130=200, and the third gives 3+3=6 and
  // 300+200=500. Its ids are 0, 2 and 3, because the blank second line still takes number 1.
  const Want want[] = {
      {0, "tcp", "ESTABLISHED", "192.168.1.5", "93.184.216.34", 51000, 443, 22, 10000},
      {2, "udp", nullptr, "192.168.1.50", "1.1.1.1", 40000, 53, 2, 200},
      {3, "tcp", "ESTABLISHED", "198.51.100.7", "203.0.113.2", 6000, 8443, 6, 500},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& w = want[i];
    const auto& row = j["rows"][i];
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["id"], w.id);  // numbers count every line, blank ones too
    EXPECT_EQ(row["family"], "ipv4");
    EXPECT_EQ(row["proto"], w.proto);
    if (w.state) EXPECT_EQ(row["state"], w.state);
    else EXPECT_FALSE(row.contains("state"));
    EXPECT_EQ(row["src"], w.src);
    EXPECT_EQ(row["dst"], w.dst);
    EXPECT_EQ(row["sport"], w.sport);
    EXPECT_EQ(row["dport"], w.dport);
    EXPECT_EQ(row["packets"], w.packets);
    EXPECT_EQ(row["bytes"], w.bytes);
    // raw carries the line as printed, so it begins with the family, then a space.
    EXPECT_EQ(row["raw"].get<std::string>().rfind("ipv4 ", 0), 0u);
  }

  // A substring filter: .5 also keeps .50; ids keep the numbers of the full listing.
  j = GetJSON("/api/connections?ip=192.168.1.5");
  ASSERT_EQ(j["rows"].size(), 3u);
  EXPECT_EQ(j["rows"][0]["id"], 0);
  EXPECT_EQ(j["rows"][1]["id"], 2);
  EXPECT_EQ(j["rows"][2]["id"], 3);

  // The filter runs over flow lines only. Text that appears only in the stderr summary matches
  // nothing, and total then reports the filtered count, 0.
  j = GetJSON("/api/connections?ip=flow%20entries");
  EXPECT_EQ(j["rows"].size(), 0u);
  EXPECT_EQ(j["total"], 0);

  // Rows are cut to two, but total still counts all three, and truncated reports the cut.
  j = GetJSON("/api/connections?limit=2");
  EXPECT_EQ(j["rows"].size(), 2u);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["limit"], 2);
  EXPECT_EQ(j["truncated"], true);

  // Zero, values above 20000, letters, and signed numbers (negative or with a plus) all fall back
  // to the default 2000. The bound 20000 itself is accepted as given.
  for (const char* bad : {"0", "30000", "abc", "-5", "+5", "20001"})
    EXPECT_EQ(GetJSON(std::string("/api/connections?limit=") + bad)["limit"], 2000) << bad;
  EXPECT_EQ(GetJSON("/api/connections?limit=20000")["limit"], 20000);
}

// The ipv6 UNREPLIED flow prints no packets or bytes. The icmp flow has type, code and id instead
// of ports. The last stdout line is a tracker message without "flow entries", and it still must
// not become a row.
TEST_F(Monitoring, FlowsWithoutPortsStateOrAccountingLeaveThoseMembersOut) {
  const char* flows =
      "ipv6     10 udp      17 20 src=fd00::5 dst=fd00::1 sport=5353 dport=53 [UNREPLIED] src=fd00::1 dst=fd00::5 "
      "sport=53 dport=5353 mark=0 use=1\n"
      "ipv4     2 icmp     1 29 src=10.0.0.2 dst=10.0.0.1 type=8 code=0 id=7 src=10.0.0.1 dst=10.0.0.2 type=0 "
      "code=0 id=7 mark=0 use=1\n"
      "conntrack v1.4.7 (conntrack-tools): something else entirely\n";
  runner.On(kConntrackList, Output(flows, "conntrack v1.4.7 (conntrack-tools): 2 flow entries have been shown.\n"));
  auto j = GetJSON("/api/connections");
  ASSERT_EQ(j["rows"].size(), 2u) << j.dump();
  EXPECT_EQ(j["total"], 2);
  const auto& v6 = j["rows"][0];
  EXPECT_EQ(v6["family"], "ipv6");
  EXPECT_EQ(v6["src"], "fd00::5");
  EXPECT_EQ(v6["dport"], 53);
  for (const char* absent : {"state", "packets", "bytes"}) EXPECT_FALSE(v6.contains(absent)) << absent;
  const auto& icmp = j["rows"][1];
  EXPECT_EQ(icmp["proto"], "icmp");
  EXPECT_EQ(icmp["dst"], "10.0.0.1");
  for (const char* absent : {"sport", "dport", "state"}) EXPECT_FALSE(icmp.contains(absent)) << absent;
}

// With conntrack failing, the answer is a bare empty array, not the usual object with rows and
// total.
TEST_F(Monitoring, ConnectionsWithoutConntrackAreAnEmptyList) {
  runner.On(kConntrackList, Failed());
  EXPECT_EQ(GetJSON("/api/connections"), Json::array());
}

// The path's id is never checked: "/x" later succeeds. Only the ip query decides what is dropped.
TEST_F(Monitoring, DropNeedsAnAddressAndPassesOnlyARealOne) {
  auto r = As(admin, "DELETE", "/api/connections/3");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ParseJSON(r.body)["error"], "ip query param required to drop matching connections");

  // Anything that is not an address never reaches conntrack's command line.
  for (const char* bad : {"-F", "--flush", "10.0.0.1%20-F", "10.0.0", "192.168.1.5/24", "host.example", "010.0.0.1"}) {
    r = As(admin, "DELETE", std::string("/api/connections/3?ip=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(ParseJSON(r.body)["error"], "ip must be an IPv4 or IPv6 address") << bad;
  }
  // No refused request produced a conntrack call or a connection.drop audit row.
  EXPECT_TRUE(CallsOf("conntrack").empty());
  const auto before = AuditActions();
  EXPECT_EQ(std::count(before.begin(), before.end(), "connection.drop"), 0);

  // conntrack finding nothing still answers ok.
  runner.On({"conntrack", "-D"}, Failed());
  r = As(admin, "DELETE", "/api/connections/3?ip=203.0.113.9");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body), Json::parse(R"({"ok":true})"));
  // The IPv6 address reaches conntrack in lower case, as 2001:db8::1; the recorded call lines
  // below show it.
  r = As(admin, "DELETE", "/api/connections/x?ip=2001:DB8::1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(CallsOf("conntrack"),
            (std::vector<std::string>{"conntrack -D -s 203.0.113.9", "conntrack -D -s 2001:db8::1"}));
  // Only the first drop's row is checked: the user comes from the session, and the ip sits in the
  // JSON detail.
  auto row = st->DB().QueryRow("SELECT username,action,detail FROM audit_log WHERE action='connection.drop' ORDER BY id LIMIT 1");
  ASSERT_TRUE(row);
  EXPECT_EQ(store::AsText((*row)[0]), "admin");
  EXPECT_EQ(store::AsText((*row)[1]), "connection.drop");
  EXPECT_EQ(ParseJSON(store::AsText((*row)[2]))["ip"], "203.0.113.9");
}

TEST_F(Monitoring, BandwidthCountsEachFlowForItsLANHostWithBothDirections) {
  runner.On(kConntrackList, Output(kFlows, kSummary));
  SetLAN("192.168.1.1", 24);
  auto j = GetJSON("/api/bandwidth/usage");
  // 192.168.1.5: the first flow (1000+9000) and, as the reply side, the third (300+200).
  EXPECT_EQ(j, Json::parse(R"({"hosts":[{"ip":"192.168.1.5","connections":2,"bytes":10500},
                                        {"ip":"192.168.1.50","connections":1,"bytes":200}]})"));

  // No LAN address: the first source of every line.
  st->DB().Exec("DELETE FROM lan_iface");
  j = GetJSON("/api/bandwidth/usage");
  ASSERT_EQ(j["hosts"].size(), 3u);
  EXPECT_EQ(j["hosts"][1], Json::parse(R"({"ip":"198.51.100.7","connections":1,"bytes":500})"));
}

TEST_F(Monitoring, BandwidthUsesTheLANsRealPrefix) {
  const char* flows =
      "ipv4 2 udp 17 29 src=10.0.5.9 dst=1.1.1.1 sport=1 dport=53 bytes=10 src=1.1.1.1 dst=203.0.113.2 bytes=20\n"
      "ipv4 2 udp 17 29 src=10.0.0.200 dst=1.1.1.1 sport=1 dport=53 bytes=1 src=1.1.1.1 dst=203.0.113.2 bytes=2\n"
      "ipv4 2 udp 17 29 src=10.0.0.9 dst=1.1.1.1 sport=1 dport=53 bytes=5 src=1.1.1.1 dst=203.0.113.2 bytes=5\n";
  runner.On(kConntrackList, Output(flows));
  struct Case {
    int prefix;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {16, {"10.0.5.9", "10.0.0.9", "10.0.0.200"}},  // a /16 holds 10.0.5.9
      {25, {"10.0.0.9"}},                            // a /25 ends at 10.0.0.127
      {24, {"10.0.0.9", "10.0.0.200"}},
  };
  // Each pass rewrites the LAN prefix before reading. A wrong mask shows as a host added or
  // missing.
  for (const auto& k : cases) {
    SetLAN("10.0.0.1", k.prefix);
    std::vector<std::string> got;
    const auto j = GetJSON("/api/bandwidth/usage");
    for (const auto& h : j["hosts"]) got.push_back(h["ip"]);
    EXPECT_EQ(got, k.hosts) << "/" << k.prefix << ": " << j.dump();
  }
}

TEST_F(Monitoring, BandwidthKeepsTheFiftyBusiestHosts) {
  std::string flows;
  for (int i = 1; i <= 60; ++i)
    flows += "ipv4 2 tcp 6 10 src=192.168.1." + std::to_string(i) + " dst=1.1.1.1 bytes=" + std::to_string(i * 100) +
             " src=1.1.1.1 dst=203.0.113.2 bytes=0\n";
  runner.On(kConntrackList, Output(flows));
  SetLAN("192.168.1.1", 24);
  const auto hosts = GetJSON("/api/bandwidth/usage")["hosts"];
  ASSERT_EQ(hosts.size(), 50u);
  EXPECT_EQ(hosts[0]["ip"], "192.168.1.60");
  EXPECT_EQ(hosts[49]["ip"], "192.168.1.11");
}

// Unlike the connections list, bandwidth answers an object: an empty hosts array plus a note.
TEST_F(Monitoring, BandwidthWithoutConntrackSaysSo) {
  runner.On(kConntrackList, Failed());
  EXPECT_EQ(GetJSON("/api/bandwidth/usage"), Json::parse(R"({"hosts":[],"note":"conntrack unavailable"})"));
}

// Only counted rules with a "pf-N" or "geoip-drop" comment are read. The counter on handle 14 has
// no comment, and pf-9 has no counter. Of the two pf-7 rules, the answer holds 9 packets and 900
// bytes, not their sum of 14 and 1200. Keys are the N of "pf-N" as strings. The counter text on
// stderr is ignored.
TEST_F(Monitoring, FirewallStatsReadThePortForwardAndGeoipCounters) {
  const char* listing = R"(table inet filter { # handle 1
	chain forward { # handle 2
		ip daddr 192.168.1.10 tcp dport 443 ct status dnat counter packets 5 bytes 300 accept comment "pf-7" # handle 10
		ip daddr 192.168.1.11 udp dport 51820 counter packets 1 bytes 60 accept comment "pf-12" # handle 11
		ip daddr 192.168.1.10 tcp dport 443 counter packets 9 bytes 900 accept comment "pf-7" # handle 12
		ip saddr @geoip_block counter packets 42 bytes 2520 drop comment "geoip-drop" # handle 13
		tcp dport 22 counter packets 1000 bytes 99999 accept # handle 14
		udp dport 53 accept comment "pf-9" # handle 15
	}
}
)";
  runner.On({"nft", "-a", "list", "ruleset"}, Output(listing, "nft: a warning on stderr counter packets 1 bytes 1"));
  EXPECT_EQ(GetJSON("/api/firewall/stats"),
            Json::parse(R"({"port_forwards":{"12":{"packets":1,"bytes":60},"7":{"packets":9,"bytes":900}},
                            "geoip_drops":{"packets":42,"bytes":2520}})"));
  EXPECT_EQ(CallsOf("nft"), std::vector<std::string>{"nft -a list ruleset"});

  // A ruleset without matching rules still answers both members, with geoip zeroed.
  runner.On({"nft", "-a", "list", "ruleset"}, Output("table inet filter {\n}\n"));
  EXPECT_EQ(GetJSON("/api/firewall/stats"),
            Json::parse(R"({"port_forwards":{},"geoip_drops":{"packets":0,"bytes":0}})"));

  // On failure geoip_drops is a plain 0 rather than the packets-and-bytes object, and a note is
  // added.
  runner.On({"nft", "-a", "list", "ruleset"}, Failed());
  EXPECT_EQ(GetJSON("/api/firewall/stats"),
            Json::parse(R"({"port_forwards":{},"geoip_drops":0,"note":"counters unavailable"})"));
}

// Inserts 502 rows. Row 502 has NULL detail and src_ip, which must come back as empty strings.
TEST_F(Monitoring, AuditListsTheNewestFiveHundredRows) {
  for (int i = 1; i <= 502; ++i)
    st->DB().Exec("INSERT INTO audit_log (ts_utc,username,action,detail,src_ip) VALUES (?,?,?,?,?)",
                  {std::string("2026-12-15T08:00:00Z"), std::string("admin"), "act." + std::to_string(i),
                   i == 502 ? store::SqlValue(nullptr) : store::SqlValue(std::string(R"({"n":1})")),
                   i == 502 ? store::SqlValue(nullptr) : store::SqlValue(std::string("192.0.2.1"))});
  auto j = GetJSON("/api/audit");
  ASSERT_EQ(j.size(), 500u);
  // The newest id is read from the table, not assumed to be 502.
  const int64_t newest = store::AsInt(st->DB().QueryRow("SELECT MAX(id) FROM audit_log")->at(0));
  EXPECT_EQ(j[0]["id"], newest);
  j[0].erase("id");
  EXPECT_EQ(j[0], Json::parse(R"({"ts_utc":"2026-12-15T08:00:00Z","username":"admin","action":"act.502",
                                  "detail":"","src_ip":""})"));
  EXPECT_EQ(j[1]["detail"], R"({"n":1})");
  // Newest first, with consecutive ids, so the 500th row is newest-499; the two oldest are cut.
  EXPECT_EQ(j[499]["id"], newest - 499);
}

TEST_F(Monitoring, AuditWithoutRowsIsAnEmptyList) {
  st->DB().Exec("DELETE FROM audit_log");
  EXPECT_EQ(GetJSON("/api/audit"), Json::array());
}

// Records each window it is asked for. Setting fail makes the next Metrics call throw. fail is
// atomic because the test sets it while server threads read it.
class FakeMetrics : public MetricsSource {
 public:
  Json Dashboard(const Ctx&) override { return Json::object(); }
  Json Metrics(const Ctx&, const std::string& window) override {
    if (fail) throw Error("database is locked");
    windows.push_back(window);
    return Json::parse(R"([{"ts":"2026-12-15T08:00:10Z","rx":2,"tx":3,"conntrack":4,"autoblocks":0}])");
  }
  std::vector<std::string> windows;
  std::atomic<bool> fail{false};
};

// With no source the answer is an empty array. After the hook is set and Rewire runs, a request
// without a window passes the empty string. A throwing source still yields 200 with [], never an
// error.
TEST_F(Monitoring, MetricsHandTheWindowToTheSourceAndNeverFail) {
  EXPECT_EQ(GetJSON("/api/metrics"), Json::array());  // no source wired
  auto m = std::make_shared<FakeMetrics>();
  hooks.Monitoring.Metrics = m;
  Rewire();
  EXPECT_EQ(GetJSON("/api/metrics?window=24h")[0]["rx"], 2);
  GetJSON("/api/metrics");
  EXPECT_EQ(m->windows, (std::vector<std::string>{"24h", ""}));
  m->fail = true;
  EXPECT_EQ(GetJSON("/api/metrics"), Json::array());
}

// The store starts with five rules, the first being autoblock_spike switched off and never fired,
// and no targets.
TEST_F(Monitoring, AlertRulesAndTargetsRoundTrip) {
  auto j = GetJSON("/api/alerts");
  ASSERT_EQ(j["rules"].size(), 5u);
  EXPECT_EQ(j["rules"][0], Json::parse(R"({"event":"autoblock_spike","enabled":0,"last_fired":""})"));
  EXPECT_EQ(j["targets"], Json::array());

  // Surrounding spaces in the address are trimmed before storing, and the create answers 201 with
  // the new id.
  auto r = As(admin, "POST", "/api/alerts", R"({"target":{"kind":"webhook","address":"  https://hooks.example/x  ","enabled":1}})");
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t hook = ParseJSON(r.body)["id"];
  r = As(admin, "POST", "/api/alerts", R"({"target":{"kind":"email","address":"ops@example.org"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  const int64_t mail = ParseJSON(r.body)["id"];
  j = GetJSON("/api/alerts");
  ASSERT_EQ(j["targets"].size(), 2u);
  EXPECT_EQ(j["targets"][0], Json({{"id", hook}, {"kind", "webhook"}, {"address", "https://hooks.example/x"}, {"enabled", 1}}));
  EXPECT_EQ(j["targets"][1]["enabled"], 0);  // no flag stores off

  // The switch board's flags as the enabled column takes them; one it refuses changes nothing.
  struct Flag {
    const char* value;
    int want;  // -1: refused with the column's sentence
  };
  // Counts the PUTs that succeed; each must leave exactly one alerts.update audit row.
  int64_t updates = 0;
  for (const auto& f : {Flag{"1", 1}, Flag{"true", 1}, Flag{"\" 1 \"", 1}, Flag{"0", 0}, Flag{"false", 0},
                        Flag{"\"yes\"", -1}, Flag{"2", -1}, Flag{"null", -1}, Flag{"\"\"", -1}}) {
    const auto before = GetJSON("/api/alerts");
    r = As(admin, "PUT", "/api/alerts",
           std::string(R"({"rules":[{"event":"disk_high","enabled":)") + f.value + R"(},{"event":"nope","enabled":1}],
              "targets":[{"id":)" + std::to_string(mail) + R"(,"enabled":)" + f.value + "}]}");
    j = GetJSON("/api/alerts");
    if (f.want < 0) {
      EXPECT_EQ(r.status, 400) << f.value << r.body;
      EXPECT_EQ(j, before) << f.value;
      continue;
    }
    ++updates;
    ASSERT_EQ(r.status, 200) << r.body;
    // rules[2] is disk_high, and targets[1] is the e-mail target, created after the webhook.
    EXPECT_EQ(j["rules"][2]["event"], "disk_high");
    EXPECT_EQ(j["rules"][2]["enabled"], f.want) << f.value;
    EXPECT_EQ(j["targets"][1]["enabled"], f.want) << f.value;
  }
  // An entry without a flag switches off.
  ASSERT_EQ(As(admin, "PUT", "/api/alerts", R"({"rules":[{"event":"disk_high","enabled":1}]})").status, 200);
  ASSERT_EQ(As(admin, "PUT", "/api/alerts", R"({"rules":[{"event":"disk_high"}]})").status, 200);
  updates += 2;
  EXPECT_EQ(GetJSON("/api/alerts")["rules"][2]["enabled"], 0);
  // Malformed JSON and a non-object body are both refused as bad json, and neither is audited as
  // an update.
  EXPECT_EQ(As(admin, "PUT", "/api/alerts", "{nope").status, 400);
  EXPECT_EQ(ParseJSON(As(admin, "PUT", "/api/alerts", "[1]").body)["error"], "bad json");

  // Deleting a missing id still answers 200 and still audits, hence two delete rows.
  r = As(admin, "DELETE", "/api/alerts/" + std::to_string(hook));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(As(admin, "DELETE", "/api/alerts/999").status, 200);  // nothing there is fine
  EXPECT_EQ(GetJSON("/api/alerts")["targets"].size(), 1u);

  const auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "alert_target.create"), 2);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "alerts.update"), updates);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "alert_target.delete"), 2);
}

TEST_F(Monitoring, AlertTargetsAreChecked) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The cases follow the order of the checks. A missing target reports kind first, and a blank
  // address counts as missing. U+2028 and CR LF are refused as control characters. Only http or
  // https URLs pass for webhooks, and an address starting with a dash fails the plain-address
  // check.
  const Case cases[] = {
      {"{bad", "bad json"},
      {R"({"target":{"kind":"sms","address":"x"}})", "Target kind must be webhook or email"},
      {R"({})", "A required field is missing: kind"},
      {R"({"target":{"kind":"email","address":"   "}})", "A required field is missing: address"},
      {R"({"target":{"kind":"email"}})", "A required field is missing: address"},
      {R"({"target":{"kind":"email","address":"ops@example.org","enabled":" 2 "}})",
       "enabled must be 0 or 1 (or true or false)"},
      // a line or paragraph separator is a line break to a log viewer
      {"{\"target\":{\"kind\":\"email\",\"address\":\"ops@example.org\u2028x\"}}",
       "address must not contain control characters (line breaks, tabs and the like)"},
      {R"({"target":{"kind":"webhook","address":"ftp://files.example/x"}})", "A webhook target must be an http(s) URL"},
      {R"({"target":{"kind":"webhook","address":"httpfoo://x"}})", "A webhook target must be an http(s) URL"},
      {R"({"target":{"kind":"webhook","address":"file:///etc/passwd"}})", "A webhook target must be an http(s) URL"},
      {R"({"target":{"kind":"email","address":"ops@example.org\r\nBcc: all@example.org"}})",
       "address must not contain control characters (line breaks, tabs and the like)"},
      {R"({"target":{"kind":"email","address":"-oQ/tmp/x@example.org"}})",
       "An e-mail target must be a plain address (name@domain)"},
  };
  for (const auto& k : cases) {
    auto r = As(admin, "POST", "/api/alerts", k.body);
    EXPECT_EQ(r.status, 400) << k.body;
    EXPECT_EQ(ParseJSON(r.body)["error"], k.error) << k.body;
  }
  // No refused body stored a target or left an audit row.
  EXPECT_EQ(store::AsInt(st->DB().QueryRow("SELECT COUNT(*) FROM alert_target")->at(0)), 0);
  const auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "alert_target.create"), 0);
}

// Until a test hook is wired the endpoint answers 503 with its sentence.
TEST_F(Monitoring, TestAlertIsUnavailableUntilWired) {
  auto r = As(admin, "POST", "/api/alerts/test", "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(ParseJSON(r.body)["error"], "alerting not available on this box");
}

// The recorded program lives under tmp and is run for real by RealRunner. The hook captures alerts
// by reference, so the worker must outlive every request made in this test.
TEST_F(Monitoring, TestAlertFiresThroughTheWorkerToEveryTarget) {
  brx::testing::RecordingSendmail mta(tmp.path());
  exec::RealRunner real;
  workers::Alerts alerts(*st, real, nullptr, tmp.File("data"), nullptr);
  alerts.SendmailPath = mta.Path();
  hooks.Monitoring.AlertTest = [&](const Ctx& c, const std::string& event) { alerts.FireTest(c, event); };
  Rewire();

  // No target yet: one history row says so.
  auto r = As(admin, "POST", "/api/alerts/test", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body), Json::parse(R"({"ok":true,"fired":"test"})"));
  auto h = GetJSON("/api/alerts/history");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["target"], "(no targets configured)");
  EXPECT_EQ(h[0]["status"], "no-targets");
  EXPECT_EQ(ParseJSON(h[0]["detail"].get<std::string>()), Json::parse(R"({"test":true})"));

  ASSERT_EQ(As(admin, "POST", "/api/alerts", R"({"target":{"kind":"email","address":"ops@example.org","enabled":true}})").status,
            201);
  r = As(admin, "POST", "/api/alerts/test", R"({"event":"disk_high"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body)["fired"], "disk_high");
  // The argv ends options with "--" before the recipient, so the address is never read as a flag.
  EXPECT_EQ(mta.Argv(), (std::vector<std::string>{"-i", "--", "ops@example.org"}));
  // History is newest first, so h[0] is the disk_high delivery.
  h = GetJSON("/api/alerts/history");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["event"], "disk_high");
  EXPECT_EQ(h[0]["target"], "email ops@example.org");
  EXPECT_EQ(h[0]["status"], "delivered");
  // The fired rule's last_fired equals the timestamp of its history row.
  EXPECT_EQ(GetJSON("/api/alerts")["rules"][2]["last_fired"], h[0]["ts_utc"]);

  // An event name that would break the mail's subject line never reaches the worker.
  r = As(admin, "POST", "/api/alerts/test", R"({"event":"x\r\nBcc: all@example.org"})");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(GetJSON("/api/alerts/history").size(), 2u);
  const auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "alerts.test"), 2);
}

// The box's forwarder and resolver talk over loopback: a flow whose original direction runs
// from a loopback address to a loopback address is no flow an operator asks about, in the
// list, its total or the traffic per host. A flow that only answers through loopback (a
// redirect to the box) or leaves it is kept.
TEST_F(Monitoring, TheBoxsOwnLoopbackFlowsAreLeftOut) {
  const char* flows =
      "ipv4 2 udp 17 29 src=127.0.0.1 dst=127.0.0.1 sport=40000 dport=5353 bytes=70 src=127.0.0.1 dst=127.0.0.1 "
      "sport=5353 dport=40000 bytes=130\n"
      "ipv4 2 tcp 6 100 ESTABLISHED src=127.0.0.1 dst=127.0.0.53 sport=40001 dport=53 bytes=1 src=127.0.0.53 "
      "dst=127.0.0.1 sport=53 dport=40001 bytes=1\n"
      "ipv6 10 udp 17 20 src=::1 dst=::1 sport=40002 dport=5356 src=::1 dst=::1 sport=5356 dport=40002\n"
      "ipv4 2 udp 17 29 src=192.168.1.5 dst=1.1.1.1 sport=40003 dport=53 bytes=70 src=127.0.0.1 dst=192.168.1.5 "
      "sport=53 dport=40003 bytes=130\n"
      "ipv4 2 tcp 6 100 ESTABLISHED src=127.0.0.1 dst=93.184.216.34 sport=40004 dport=443 bytes=5 "
      "src=93.184.216.34 dst=127.0.0.1 sport=443 dport=40004 bytes=5\n";
  runner.On(kConntrackList, Output(flows, kSummary));
  auto j = GetJSON("/api/connections");
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["rows"].size(), 2u) << j.dump();
  EXPECT_EQ(j["rows"][0]["id"], 3);
  EXPECT_EQ(j["rows"][1]["id"], 4);
  EXPECT_EQ(GetJSON("/api/connections?ip=127.0.0.1")["total"], 2);

  st->DB().Exec("DELETE FROM lan_iface");
  j = GetJSON("/api/bandwidth/usage");
  EXPECT_EQ(j, Json::parse(R"({"hosts":[{"ip":"192.168.1.5","connections":1,"bytes":200},
                                        {"ip":"127.0.0.1","connections":1,"bytes":10}]})"));
}

// Listings that take long (a tracker of tens of thousands of flows) run on a lane of their
// own: while eight of them are held, the other reads are answered, and the listings get
// their answers once the tracker does.
TEST_F(Monitoring, SlowListingsHoldUpNoOtherRead) {
  // The fixture's runner keeps the stand-in past this frame: its state is shared with it.
  struct Listing {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int inside = 0, most = 0;
  };
  auto l = std::make_shared<Listing>();
  // Each listing blocks until release is set or the server's context ends. The 50 ms wait polls
  // ctx.Done, since nothing notifies the condition variable when the server stops.
  runner.OnCtx(kConntrackList, [l](const Ctx& ctx, const exec::Cmd&) {
    std::unique_lock lock(l->mu);
    l->most = std::max(l->most, ++l->inside);
    l->cv.notify_all();
    // The server's stop ends it too, should the test fail before it lets go.
    while (!l->release && !ctx.Done()) l->cv.wait_for(lock, std::chrono::milliseconds(50));
    --l->inside;
    return Output(kFlows, kSummary);
  });
  // Each listing gets its own call with a long timeout, since its reply is held until release.
  const auto slowGet = [this](const std::string& target) {
    HttpCall c;
    c.target = target;
    c.headers["Cookie"] = viewer;
    c.timeout = std::chrono::seconds(120);
    return Fetch(http->Port(), c);
  };
  std::vector<std::future<HttpReply>> listings;
  // Eight listings alternate between the connections list and bandwidth usage; both go through the
  // same conntrack command.
  for (int i = 0; i < 8; ++i)
    listings.push_back(std::async(std::launch::async, slowGet, i % 2 ? "/api/bandwidth/usage" : "/api/connections"));
  {
    std::unique_lock lock(l->mu);
    // The other reads start only once a listing is held, so they truly overlap one.
    ASSERT_TRUE(l->cv.wait_for(lock, std::chrono::seconds(60), [&] { return l->inside >= 1; }));
  }
  // Each must be answered while the listings are still held.
  for (const char* other : {"/api/audit", "/api/alerts", "/api/firewall/stats", "/api/alerts/history"})
    EXPECT_EQ(As(viewer, "GET", other).status, 200) << other;
  {
    std::lock_guard lock(l->mu);
    // The lane's own workers hold them, two at a time.
    EXPECT_LE(l->most, 2);
    l->release = true;
  }
  l->cv.notify_all();
  // Every held listing is answered 200 once conntrack lets go.
  for (auto& listing : listings) EXPECT_EQ(listing.get().status, 200);
}

}  // namespace
}  // namespace brx::api::testing
