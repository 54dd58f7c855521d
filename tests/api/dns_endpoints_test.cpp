// DNS statistics, query log, rule, category, service and client endpoints over real HTTP
// against the API server on loopback, with the shared AdGuard Home fake (which refuses
// any call without the control account) and a real applier on the recording runner.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "api/dns_views.h"
#include "api/tables.h"
#include "dnsfilter/dns_peer.h"
#include "dnsfilter/server.h"
#include "dnsset/set.h"
#include "support/ports.h"
#include "agh_fixture.h"
#include "workers/feedindex.h"

namespace brx::api::testing {
namespace {

using ::testing::HasSubstr;
// Fixture for the DNS endpoint tests. It serves the API, then signs in one admin and one readonly
// user and keeps the strings SignIn returns; statusOfAnnouncedBody sends the admin one as a Cookie
// header. The helpers count applies from the recording runner and read rules straight from
// dns_rule, so each test can check the HTTP reply against the stored state.
class DNSEndpoints : public AGHApiFixture {
 protected:
  // The base SetUp must run first, and Serve before sign-in. Both users are added before SignIn.
  // The second user has the readonly role, which the guard test needs to get 403 on writes.
  void SetUp() override {
    AGHApiFixture::SetUp();
    Serve();
    AddUser("root", "pw-root-1234");
    AddUser("viewer", "pw-viewer-1234", "readonly");
    admin = SignIn("root", "pw-root-1234");
    viewer = SignIn("viewer", "pw-viewer-1234");
  }
  // Sends a request carrying the admin credential. The body defaults to empty, which the GET
  // routes use.
  HttpReply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return As(admin, method, target, body);
  }
  // Same as Admin, with the readonly user's credential.
  HttpReply Viewer(const std::string& method, const std::string& target, const std::string& body = "") {
    return As(viewer, method, target, body);
  }
  // Returns the reply's "error" member, or a marker that embeds the raw body when the body is not
  // JSON or has no string "error". A failed expectation then prints what came back instead of
  // throwing out of the test.
  static std::string errorOf(const HttpReply& r) {
    try {
      return ParseJSON(r.body)["error"].get<std::string>();
    } catch (const std::exception&) {
      return "<no error member in " + r.body + ">";
    }
  }
  // Counts the runner's call lines that start with "nft -c"; rfind with position 0 is a prefix
  // test. The tests read this count as the number of applies so far and compare it before and
  // after a request.
  size_t applies() {
    size_t n = 0;
    for (const auto& line : runner.CallLines()) n += line.rfind("nft -c", 0) == 0;
    return n;
  }
  // Reads the stored patterns of one kind for one client, straight from the table. COALESCE turns
  // a NULL client_id into 0, so client 0 selects the global rules. Sorting by pattern gives a
  // fixed byte order, so whole vectors can be compared.
  std::vector<std::string> patterns(const std::string& kind, int64_t client = 0) {
    std::vector<std::string> out;
    for (const auto& r : st->DB().Query(
             "SELECT pattern FROM dns_rule WHERE kind=? AND COALESCE(client_id,0)=? ORDER BY pattern", {kind, client}))
      out.push_back(store::AsText(r[0]));
    return out;
  }
  // Inserts an enabled rule directly, bypassing the endpoints and the applier, so no apply is
  // recorded. A client of 0 or less is stored as NULL, which is the form patterns() maps back to
  // 0.
  void addRule(const std::string& kind, const std::string& matchType, const std::string& pattern, int64_t client = 0,
               int64_t hits = 0) {
    st->DB().Exec("INSERT INTO dns_rule(kind,match_type,pattern,client_id,enabled,hits,created_utc) VALUES(?,?,?,?,1,?,?)",
                  {kind, matchType, pattern, client > 0 ? store::SqlValue(client) : store::SqlValue(nullptr), hits,
                   store::nowUTC()});
  }
  // The status of a POST that announces a body of n bytes and sends only its headers.
  int statusOfAnnouncedBody(const std::string& target, size_t n) {
    namespace beast = boost::beast;
    // Uses a raw Beast connection because an ordinary client would send the body it announces.
    // Here only the headers go out with Content-Length n, so any status must come from the
    // server's check of the announced length.
    boost::asio::io_context ioc;
    beast::tcp_stream tcp(ioc);
    // Bounds the connect and the read at 20 seconds, so the call ends even if the server waits for
    // body bytes that never come.
    tcp.expires_after(std::chrono::seconds(20));
    tcp.connect({boost::asio::ip::make_address("127.0.0.1"), http->Port()});
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + admin +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
    boost::asio::write(tcp, boost::asio::buffer(head));
    beast::flat_buffer buf;
    beast::http::response<beast::http::string_body> res;
    // Reads one full response. If the server answered without reading the body, this returns its
    // status, 413 in the tests.
    beast::http::read(tcp, buf, res);
    return static_cast<int>(res.result_int());
  }
  // Posts a JSON body to the import route with the admin credential.
  HttpReply importRules(const Json& body) { return Admin("POST", "/api/dns/rules/import", MarshalJSON(body)); }

  // Credential strings from SignIn, filled in SetUp and reused by every request helper.
  std::string admin, viewer;
};

// ---- guards ----

TEST_F(DNSEndpoints, ReadsAreOpenToEveryRoleAndChangesNeedAdmin) {
  // One route per case; write marks the routes that need the admin role.
  struct Case {
    const char* method;
    const char* target;
    bool write;
  };
  const Case cases[] = {
      {"GET", "/api/dns/stats", false},
      {"GET", "/api/dns/live", false},
      {"GET", "/api/dns/querylog", false},
      {"GET", "/api/dns/querylog/export", false},
      {"GET", "/api/dns/allowlist", false},
      {"GET", "/api/dns/blocklist", false},
      {"GET", "/api/dns/rules/export?kind=allow", false},
      {"GET", "/api/dns/categories", false},
      {"GET", "/api/dns/services/available", false},
      {"GET", "/api/dns/services", false},
      {"POST", "/api/dns/rules/bulk", true},
      {"POST", "/api/dns/rules/import", true},
      {"PUT", "/api/dns/categories/18", true},
      {"POST", "/api/dns/categories", true},
      {"PUT", "/api/dns/services", true},
      {"PUT", "/api/dns/client-categories", true},
  };
  // For each route: without a credential it gets 401. The viewer sending "{}" gets 403 on a write.
  // Reads answer 200 to both roles; the admin is only tried on reads.
  for (const auto& c : cases) {
    // Do sends no credential, so every route must refuse before doing any work.
    EXPECT_EQ(Do(c.method, c.target).status, 401) << c.target;
    auto r = Viewer(c.method, c.target, "{}");
    if (c.write) {
      EXPECT_EQ(r.status, 403) << c.method << " " << c.target;
    } else {
      EXPECT_EQ(r.status, 200) << c.target << " " << r.body;
      EXPECT_EQ(Admin(c.method, c.target).status, 200) << c.target;
    }
  }
  // Every call to AdGuard Home carried the control account.
  ASSERT_FALSE(agh->Requests().empty());
  for (const auto& s : agh->Requests()) EXPECT_TRUE(s.authorized) << s.target;
  // Every write was refused, so no apply may have run.
  EXPECT_EQ(applies(), 0u);
}

// ---- AdGuard Home failures ----

TEST_F(DNSEndpoints, AdGuardHomeFailuresAnswer502WithTheRouteText) {
  // The expected error text is prefix + "agh " + path, followed by ": http 500". An empty prefix
  // means the route passes the call's error through without a label.
  struct Route {
    const char* target;
    const char* prefix;  // of the error text
    const char* path;    // the AdGuard Home call that fails
  };
  const Route routes[] = {
      {"/api/dns/stats", "engine stats unavailable: ", "/control/stats"},
      {"/api/dns/live", "engine stats unavailable: ", "/control/stats"},
      {"/api/dns/querylog", "engine query log unavailable: ", "/control/querylog"},
      {"/api/dns/querylog/export", "", "/control/querylog"},
      {"/api/dns/services/available", "", "/control/blocked_services/all"},
  };
  for (const auto& r : routes) {
    // Makes only the next fake call fail, with status 500, so each route meets its own failure.
    agh->FailNext(1, 500, "boom");
    auto a = Viewer("GET", r.target);
    EXPECT_EQ(a.status, 502) << r.target;
    // rfind at position 0 checks that the error starts with the route prefix and the failing
    // control path. For example, /api/dns/stats must begin "engine stats unavailable: agh
    // /control/stats".
    EXPECT_EQ(errorOf(a).rfind(std::string(r.prefix) + "agh " + r.path, 0), 0u) << errorOf(a);
    EXPECT_THAT(errorOf(a), HasSubstr(": http 500"));
  }

  // A reply past 16 MiB would read as empty figures: it is a failure instead.
  const std::string huge(17u << 20, ' ');
  for (const char* path : {"/control/stats", "/control/querylog", "/control/blocked_services/all"})
    agh->On("GET", path, [&](const brx::testing::Request&, brx::testing::Response& res) {
      res.set_content(huge, "application/json");
    });
  for (const auto& r : routes) {
    auto a = Viewer("GET", r.target);
    EXPECT_EQ(a.status, 502) << r.target;
    EXPECT_THAT(errorOf(a), HasSubstr("reply larger than 16777216 bytes")) << r.target;
  }

  // With the fake stopped the connection itself fails. The error then names the method and full
  // URL ("GET " + base + path) instead of an HTTP status.
  agh->Stop();
  for (const auto& r : routes) {
    auto a = Viewer("GET", r.target);
    EXPECT_EQ(a.status, 502) << r.target;
    EXPECT_EQ(errorOf(a).rfind(std::string(r.prefix) + "GET " + agh->Base() + r.path, 0), 0u) << errorOf(a);
  }
  // The rule views go on without AdGuard Home's counts.
  EXPECT_EQ(Viewer("GET", "/api/dns/blocklist").status, 200);
}

TEST_F(DNSEndpoints, NoCredentialMeansNoCallAndA502) {
  // Deletes the stored control password. Every AdGuard Home call must then fail before any request
  // is made, which the empty request log checks.
  st->DB().Exec("DELETE FROM schema_meta WHERE key=?", {std::string(agh::kControlPasswordKey)});
  auto r = Viewer("GET", "/api/dns/stats");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(errorOf(r).rfind("engine stats unavailable: agh control credential not set", 0), 0u) << errorOf(r);
  // The query log route fails the same way, even with a search term and the admin role.
  r = Admin("GET", "/api/dns/querylog?q=x");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(errorOf(r), HasSubstr("agh control credential not set"));
  EXPECT_TRUE(agh->Requests().empty());
}

// ---- statistics and live view ----

TEST_F(DNSEndpoints, StatisticsInTheConsoleShape) {
  // Worked figures: 50 blocked of 200 gives blocked_pct 50/200*100 = 25.0. The top lists come out
  // as name/count objects sorted by count descending, so b.example (9) comes before a.example (3).
  Json doc = FakeAGH::Stats(200, 50, Json::parse(R"([{"a.example":3},{"b.example":9}])"),
                            Json::parse(R"([{"q.example":40}])"), Json::parse(R"([{"192.168.1.5":120}])"));
  doc["num_replaced_safesearch"] = 2;
  doc["num_replaced_parental"] = 3;
  doc["num_replaced_safebrowsing"] = 4;
  // over_time pairs dns_queries and blocked_filtering by index. The third hour has no blocked
  // value, so it reads as blocked 0, as the expected document shows.
  doc["dns_queries"] = Json::parse("[10,20,30]");
  doc["blocked_filtering"] = Json::parse("[1,2]");
  agh->SetStats(doc);
  auto r = Viewer("GET", "/api/dns/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body), ParseJSON(R"({"queries":200,"blocked":50,"blocked_pct":25.0,"safesearch":2,"parental":3,
    "safebrowsing":4,"top_blocked":[{"name":"b.example","count":9},{"name":"a.example","count":3}],
    "top_queried":[{"name":"q.example","count":40}],"top_clients":[{"name":"192.168.1.5","count":120}],
    "over_time":[{"queries":10,"blocked":1},{"queries":20,"blocked":2},{"queries":30,"blocked":0}],"time_units":"hours"})"));

  // No queries: no division; a document that does not parse: zeros, still 200.
  agh->SetStats(FakeAGH::Stats(0, 0));
  // Zero queries give blocked_pct 0.0 instead of a division by zero.
  EXPECT_EQ(ParseJSON(Viewer("GET", "/api/dns/stats").body)["blocked_pct"], 0.0);
  // A body that does not parse still answers 200, with zero counts and empty top lists.
  agh->On("GET", "/control/stats",
          [](const brx::testing::Request&, brx::testing::Response& res) { res.set_content("{nope", "text/plain"); });
  r = Viewer("GET", "/api/dns/stats");
  ASSERT_EQ(r.status, 200);
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["queries"], 0);
  EXPECT_EQ(j["top_blocked"], Json::array());
}

// The local forwarder's own SERVFAILs come last, only while it runs: a real forwarder whose
// upstream refuses every forward.
TEST_F(DNSEndpoints, StatisticsCarryTheForwardersFailedForwards) {
  agh->SetStats(FakeAGH::Stats(10, 2));
  // Lists an object's member names in the order the Json type iterates them. This checks that
  // adding the forwarder member leaves the others in place.
  const auto members = [](const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  // Taken before any forwarder hook is installed, this is the baseline member list for the later
  // comparison.
  const Json without = ParseJSON(Viewer("GET", "/api/dns/stats").body);
  EXPECT_FALSE(without.contains("forwarder"));

  // A real forwarder with no filter dependencies. Only its failure counters are read here.
  dnsfilter::Server fwd(nullptr, nullptr, nullptr);
  // The hook returns nullopt unless the forwarder is serving, and the stats reply leaves out the
  // "forwarder" member then. Rewire makes the API pick up the new hook.
  hooks.DNSEndpoints.Forwarder = [&fwd]() -> std::optional<ForwarderFailures> {
    if (!fwd.Serving()) return std::nullopt;
    const auto s = fwd.GetStats();
    return ForwarderFailures{s.forwards_shed, s.forwards_failed, s.forwards_timed_out};
  };
  Rewire();
  EXPECT_FALSE(ParseJSON(Viewer("GET", "/api/dns/stats").body).contains("forwarder")) << "not running yet";
  std::stop_source stop;
  // Port 0 in the address lets the forwarder take any free port, read back with fwd.Port().
  fwd.ListenAndServe(Ctx(stop.get_token()), "127.0.0.1:0");
  // The upstream is an unused loopback port, so every forward fails.
  fwd.SetConfig(true, "", "127.0.0.1:" + std::to_string(brx::testing::UnusedPort()));
  // Two queries with ids 1 and 2. Each must come back with rcode 2 (SERVFAIL), which should make
  // failed equal 2.
  for (uint16_t id = 1; id <= 2; ++id) {
    const auto r = dnsfilter::testpeer::AskUdp(fwd.Port(), dnsfilter::testpeer::Query(id, "x.test"));
    ASSERT_TRUE(r);
    EXPECT_EQ(dnsfilter::testpeer::Rcode(*r), 2);
  }
  auto r = Viewer("GET", "/api/dns/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json with = ParseJSON(r.body);
  EXPECT_EQ(with["forwarder"], ParseJSON(R"({"shed":0,"failed":2,"timed_out":0})"));
  // The members before it as they were, in their order.
  auto names = members(with);
  ASSERT_EQ(names.back(), "forwarder");
  names.pop_back();
  EXPECT_EQ(names, members(without));
  // After Stop the hook reports nullopt again, so the member disappears. The hook is cleared and
  // the API rewired, so later tests start without it.
  fwd.Stop();
  EXPECT_FALSE(ParseJSON(Viewer("GET", "/api/dns/stats").body).contains("forwarder")) << "stopped";
  hooks.DNSEndpoints.Forwarder = nullptr;
  Rewire();
}

TEST_F(DNSEndpoints, LiveViewSumsBlockedNamesByFeedCategory) {
  // A feed with an empty category, id 90, so a hit on it cannot sum under a named category.
  st->DB().Exec("INSERT INTO dns_feed (id,name,category,url,is_catalog,enabled) VALUES (90,'No category','','http://x/',0,1)");
  auto index = std::make_shared<workers::FeedIndex>();
  // Maps a.example to feed 1, b.example to feed 2 and c.example to feed 90. indexed_domains is
  // therefore 3.
  index->SetEntries({workers::entryFor("a.example", 1), workers::entryFor("b.example", 2),
                     workers::entryFor("c.example", 90)});
  auto hits = std::make_shared<workers::FeedHits>(index);
  // Records two hits on a.example and one on c.example, which become feed_hits {"1":2,"90":1},
  // keyed by feed id.
  hits->Record("a.example");
  hits->Record("a.example");
  hits->Record("c.example");
  hooks.DNSEndpoints.FeedIndex = index;
  hooks.DNSEndpoints.FeedHits = hits;
  Rewire();
  // The blocked counts are a 3, b 2, c 1 and d 5. The expected sums fit a+b = 5 as ads, and c
  // (empty category) plus d (not indexed) = 6 as other.
  Json doc = FakeAGH::Stats(10, 6, Json::parse(R"([{"a.example":3},{"b.example":2},{"c.example":1},{"d.example":5}])"));
  // AdGuard Home reports seconds: 0.0125 s × 1000 = 12.5 ms.
  doc["avg_processing_time"] = 0.0125;
  agh->SetStats(doc);
  auto r = Viewer("GET", "/api/dns/live");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["queries"], 10);
  EXPECT_DOUBLE_EQ(j["avg_processing_ms"].get<double>(), 12.5);
  EXPECT_EQ(j["by_category"], ParseJSON(R"([{"category":"other","count":6},{"category":"ads","count":5}])"));
  EXPECT_EQ(j["feed_hits"], ParseJSON(R"({"1":2,"90":1})"));
  EXPECT_EQ(j["indexed_domains"], 3);

  // Without an index or hit counter the live view still answers, with an empty array, an empty
  // object and 0.
  hooks.DNSEndpoints.FeedIndex = nullptr;
  hooks.DNSEndpoints.FeedHits = nullptr;
  Rewire();
  j = ParseJSON(Viewer("GET", "/api/dns/live").body);
  EXPECT_EQ(j["by_category"], Json::array());
  EXPECT_EQ(j["feed_hits"], Json::object());
  EXPECT_EQ(j["indexed_domains"], 0);
}

// ---- query log ----

TEST_F(DNSEndpoints, QueryLogLimitIsClampedAndAdGuardHomeAskedForThreeTimes) {
  // Three log entries for the same client and domain. Requests asking for more than three rows get
  // three.
  for (int i = 0; i < 3; ++i) agh->Push(FakeAGH::Entry("2026-12-15T08:00:0" + std::to_string(i) + "Z", "10.0.0.1", "x.example"));
  struct Case {
    const char* limit;
    const char* asked;
    size_t rows;
  };
  // The limit is clamped to 1..500 with default 50, and the fake is asked for three times the
  // result. "0" becomes 1 (asks 3), "9999" becomes 500 (1500), "abc" becomes 50 (150), and "2"
  // asks for 6.
  for (const Case& c : {Case{"0", "3", 1}, Case{"9999", "1500", 3}, Case{"abc", "150", 3}, Case{"2", "6", 2}}) {
    auto r = Viewer("GET", std::string("/api/dns/querylog?limit=") + c.limit);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ParseJSON(r.body)["items"].size(), c.rows) << c.limit;
    // The last recorded request to the fake shows the limit the route passed on.
    EXPECT_EQ(agh->Requests().back().params["limit"], c.asked) << c.limit;
  }
}

TEST_F(DNSEndpoints, QueryLogSearchIsPercentEncoded) {
  // A domain containing & and =, which only a correctly encoded search can match as one value.
  agh->Push(FakeAGH::Entry("2026-12-15T08:00:00Z", "10.0.0.1", "a&b=c.example"));
  agh->Push(FakeAGH::Entry("2026-12-15T08:00:01Z", "10.0.0.1", "other.example"));
  // "a&b=c #" would end the search early and add a parameter if it went in raw.
  auto r = Viewer("GET", "/api/dns/querylog?q=a%26b%3Dc%20%23");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto seen = agh->Requests().back();
  // The default limit of 50 gives limit=150. The search value is sent percent-encoded, so the fake
  // sees a single "search" parameter.
  EXPECT_EQ(seen.target, "/control/querylog?limit=150&search=a%26b%3Dc%20%23");
  EXPECT_EQ(seen.params.count("b"), 0u);
  EXPECT_EQ(seen.params.at("search"), "a&b=c #");
}

TEST_F(DNSEndpoints, QueryLogVerdictsLabelsFiltersAndTheDomainSet) {
  // The domain set holds tracker.example. The feed index maps tracker.example to feed 5 and the
  // adblock rule text ||hybrid.example^ to feed 6.
  auto set = std::make_shared<dnsset::Set>();
  set->Build(std::vector<std::string>{"tracker.example"});
  auto index = std::make_shared<workers::FeedIndex>();
  index->SetEntries({workers::entryFor("tracker.example", 5), workers::entryFor("||hybrid.example^", 6)});
  hooks.DNSEndpoints.DNSSet = set;
  hooks.DNSEndpoints.FeedIndex = index;
  Rewire();

  // A blocklist hit whose rule text equals an indexed rule, so the reply carries matched_feed_id 6
  // from the rule text.
  Json hybrid = FakeAGH::Entry("2026-12-15T08:00:05Z", "192.168.1.7", "hybrid.example", "FilteredBlackList");
  hybrid["rules"] = Json::array({Json{{"filter_list_id", 0}, {"text", "||hybrid.example^"}}});
  // A blocked-service entry carries its rule in the single "rule" member, and the reply reports it
  // as "Blocked service".
  Json service = FakeAGH::Entry("2026-12-15T08:00:04Z", "192.168.2.9", "tiktok.com", "FilteredBlockedService");
  service["rule"] = "||tiktok.com^";
  // Entries are pushed oldest first. The five-entry default carries no reason for tracker.example;
  // only the domain set marks it blocked.
  agh->Push(FakeAGH::Entry("2026-12-15T08:00:01Z", "192.168.1.5", "tracker.example"));
  agh->Push(FakeAGH::Entry("2026-12-15T08:00:02Z", "192.168.1.5", "allowed.example", "FilteredAllowList"));
  agh->Push(FakeAGH::Entry("2026-12-15T08:00:03Z", "192.168.1.6", "rw.example", "Rewrite"));
  agh->Push(service);
  agh->Push(hybrid);

  auto r = Viewer("GET", "/api/dns/querylog");
  ASSERT_EQ(r.status, 200) << r.body;
  auto items = ParseJSON(r.body)["items"];
  ASSERT_EQ(items.size(), 5u);
  // Newest first, as AdGuard Home gives them.
  EXPECT_EQ(items[0], ParseJSON(R"({"time":"2026-12-15T08:00:05Z","client":"192.168.1.7","domain":"hybrid.example",
    "type":"A","verdict":"blocked","reason":"FilteredBlackList","rule":"||hybrid.example^","matched":"AdGuard Tracking Protection",
    "upstream":"127.0.0.1:5356","status":"NOERROR","matched_feed_id":6})"));
  EXPECT_EQ(items[1]["verdict"], "blocked");
  EXPECT_EQ(items[1]["matched"], "Blocked service");
  EXPECT_EQ(items[1]["rule"], "||tiktok.com^");
  EXPECT_EQ(items[2]["verdict"], "rewritten");
  EXPECT_EQ(items[3]["verdict"], "allowed");
  // Answered by the forwarder's block: AdGuard Home saw an upstream answer.
  EXPECT_EQ(items[4]["verdict"], "blocked");
  EXPECT_EQ(items[4]["reason"], "FilteredBlackList");
  EXPECT_EQ(items[4]["matched"], "Kelvora feed");
  EXPECT_EQ(items[4]["matched_feed_id"], 5);

  r = Viewer("GET", "/api/dns/querylog?verdict=blocked&client=192.168.1.");
  items = ParseJSON(r.body)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["domain"], "hybrid.example");
  EXPECT_EQ(items[1]["domain"], "tracker.example");
  // A domain filter of "rw." keeps only rw.example.
  items = ParseJSON(Viewer("GET", "/api/dns/querylog?domain=rw.").body)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["domain"], "rw.example");
}

TEST_F(DNSEndpoints, QueryLogExportIsGuardedCSV) {
  // A client text that a spreadsheet would run as a formula.
  agh->Push(FakeAGH::Entry("2026-12-15T08:00:00Z", "=HYPERLINK(\"http://evil\")", "a.example"));
  agh->Push(FakeAGH::Entry("2026-12-15T08:00:01Z", "10.0.0.2", "b.example", "FilteredBlackList", "||b.example^"));
  auto r = Viewer("GET", "/api/dns/querylog/export");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/csv");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=dns-querylog.csv");
  // Every cell is quoted, with inner quotes doubled. A cell starting with "=" gets a leading
  // apostrophe, as in the second row. Rows come newest first, under one header line.
  EXPECT_EQ(r.body,
            "time,client,domain,type,verdict,rule,upstream\n"
            "\"2026-12-15T08:00:01Z\",\"10.0.0.2\",\"b.example\",\"A\",\"blocked\",\"||b.example^\",\"127.0.0.1:5356\"\n"
            "\"2026-12-15T08:00:00Z\",\"'=HYPERLINK(\"\"http://evil\"\")\",\"a.example\",\"A\",\"allowed\",\"\",\"127.0.0.1:5356\"\n");
  // The export asks AdGuard Home for 1000 entries, unlike the view's three-times-the-limit rule.
  EXPECT_EQ(agh->Requests().back().params["limit"], "1000");
}

// ---- rules ----

TEST_F(DNSEndpoints, ImportKeepsGoodLinesAndReportsBadOnesByLine) {
  // Stored with capitals, so the import must match existing patterns without regard to case.
  addRule("block", "exact", "Existing.Example");
  const std::string text =
      "0.0.0.0 Ads.Example.com.\n# a comment\n\nexample.com\r\nexample.com\nexisting.example\ntwo words\n"
      "bad\x01.example\n";
  const size_t before = applies();
  auto r = importRules(Json{{"kind", "block"}, {"match_type", ""}, {"text", text}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["added"], 2);
  EXPECT_EQ(j["skipped"], 2);
  // Each entry is the line as received and its reason; the line numbers come beside them.
  EXPECT_EQ(j["invalid"], Json::array({"two words \u2014 not a valid domain",
                                       "bad\x01.example \u2014 contains control characters"}));
  // Line numbers count comments and blank lines too, so the two invalid lines are 7 and 8.
  EXPECT_EQ(j["invalid_lines"], Json::array({7, 8}));
  EXPECT_THAT(j["message"].get<std::string>(), HasSubstr("2 invalid lines were left out and the valid ones kept"));
  EXPECT_EQ(patterns("block"), (std::vector<std::string>{"Existing.Example", "ads.example.com", "example.com"}));
  // One import that adds rows triggers exactly one apply, however many rows it adds.
  EXPECT_EQ(applies(), before + 1);
  // The import writes an audit row under the bulk action, with the kind and count in its detail.
  auto audit = st->DB().QueryRow("SELECT detail FROM audit_log WHERE action='dns.rules.bulk'");
  ASSERT_TRUE(audit);
  const Json detail = ParseJSON(store::AsText((*audit)[0]));
  EXPECT_EQ(detail["kind"], "block");
  EXPECT_EQ(detail["added"], 2);

  // Nothing new: no apply, still 200.
  r = Admin("POST", "/api/dns/rules/bulk", MarshalJSON(Json{{"kind", "block"}, {"text", "EXAMPLE.com\n"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body)["added"], 0);
  EXPECT_EQ(ParseJSON(r.body)["skipped"], 1);
  EXPECT_EQ(applies(), before + 1);
}

TEST_F(DNSEndpoints, ImportChecksRegexWithTheRuleValidation) {
  // Two regex lines. The second, "/([/", does not compile and is reported by its line number, 2.
  auto r = importRules(Json{{"kind", "block"}, {"match_type", "regex"}, {"text", "/(ads|track)\\./\n/([/\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["added"], 1);
  ASSERT_EQ(j["invalid"].size(), 1u);
  // The invalid entry starts with the line itself, an em dash and "invalid regex: ", followed by
  // the regex engine's own text.
  EXPECT_EQ(j["invalid"][0].get<std::string>().rfind("/([/ \u2014 invalid regex: ", 0), 0u) << j["invalid"][0];
  EXPECT_EQ(j["invalid_lines"], Json::array({2}));
  EXPECT_EQ(patterns("block"), (std::vector<std::string>{"/(ads|track)\\./"}));
}

TEST_F(DNSEndpoints, ImportRefusesBadBodiesAndOversizedLists) {
  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  // Each body must be refused with a 400 and the exact error text. A missing kind is treated like
  // a wrong one.
  const Case cases[] = {
      {"not json", 400, "bad json"},
      {R"({"kind":"deny","text":"a.example"})", 400, "kind must be allow or block"},
      {R"({"text":"a.example"})", 400, "kind must be allow or block"},
      {R"({"kind":"allow","match_type":"glob","text":"a.example"})", 400,
       "match_type must be exact, wildcard, regex or adblock"},
  };
  for (const auto& c : cases) {
    auto r = Admin("POST", "/api/dns/rules/import", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  // Announced past the cap: refused before the body is read.
  EXPECT_EQ(statusOfAnnouncedBody("/api/dns/rules/import", kRuleImportBodyLimit + 1), 413);
  EXPECT_EQ(statusOfAnnouncedBody("/api/dns/rules/bulk", kRuleImportBodyLimit + 1), 413);
  EXPECT_TRUE(patterns("block").empty());
  // A list under the cap but past the default limit of other routes goes through.
  std::string list;
  // Builds at least 2 MiB (2u << 20 bytes) of lines of about 17 to 20 bytes each, roughly 110,000
  // lines. That is why more than 100000 must be added.
  for (int i = 0; list.size() < 2u << 20; ++i) list += "host" + std::to_string(i) + ".example\n";
  auto r = importRules(Json{{"kind", "block"}, {"text", list}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_GT(ParseJSON(r.body)["added"].get<int64_t>(), 100000);
}

TEST_F(DNSEndpoints, ImportWhoseApplyFailsIsTakenBack) {
  addRule("allow", "exact", "kept.example");
  // Makes later applies fail. The import must then answer 422 and leave only the rule that was
  // there before.
  FailApplies();
  auto r = importRules(Json{{"kind", "allow"}, {"text", "new.example\nother.example\n"}});
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(patterns("allow"), (std::vector<std::string>{"kept.example"}));
}

TEST_F(DNSEndpoints, RuleViewPagesSearchesAndMergesHits) {
  // Five global block rules, one block rule for client 3, and two allow rules with stored hit
  // counts 7 and 50.
  for (const char* p : {"one.example", "two.example", "three.example", "four.example", "five.example"})
    addRule("block", "exact", p);
  addRule("block", "exact", "client.example", 3);
  addRule("allow", "adblock", "@@||cdn.example^", 0, 7);
  addRule("allow", "exact", "stored.example", 0, 50);
  // AdGuard Home counts: cdn.example 30 blocked and 40 queried, stored.example 10.
  agh->SetStats(FakeAGH::Stats(1, 1, Json::parse(R"([{"cdn.example":30},{"stored.example":10}])"),
                               Json::parse(R"([{"cdn.example":40}])")));

  // Five rules at size 2 make pages of 2, 2 and 1. Rows come newest first, so page 3 holds the
  // oldest, one.example. The client rule is not counted without client_id.
  auto j = ParseJSON(Viewer("GET", "/api/dns/blocklist?size=2&page=3").body);
  EXPECT_EQ(j["total"], 5);
  EXPECT_EQ(j["page"], 3);
  EXPECT_EQ(j["size"], 2);
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["pattern"], "one.example");  // the oldest comes last
  EXPECT_EQ(ParseJSON(Viewer("GET", "/api/dns/blocklist?page=9").body)["items"], Json::array());
  // The search " T " is trimmed and matched without regard to case, so only two.example and
  // three.example match.
  j = ParseJSON(Viewer("GET", "/api/dns/blocklist?q=%20T%20").body);
  EXPECT_EQ(j["total"], 2);  // two, three
  j = ParseJSON(Viewer("GET", "/api/dns/blocklist?client_id=3").body);
  ASSERT_EQ(j["total"], 1);
  EXPECT_EQ(j["items"][0]["client_id"], 3);

  // Newest first puts stored.example before cdn. The hits fit the largest of the stored and
  // reported counts: 50 beats 10, and 40 beats 7 and 30. For cdn they are read for the base domain
  // of @@||cdn.example^.
  j = ParseJSON(Viewer("GET", "/api/dns/allowlist").body);
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["pattern"], "stored.example");
  EXPECT_EQ(j["items"][0]["hits"], 50);
  const Json cdn = j["items"][1];
  EXPECT_EQ(cdn["hits"], 40);
  EXPECT_EQ(cdn["match_type"], "adblock");
  EXPECT_EQ(cdn["note"], "");
  EXPECT_EQ(cdn["enabled"], 1);
  EXPECT_EQ(cdn["kind"], "allow");
}

// A table far larger than a page (and than the listing's read chunk): the pages walk it
// exactly, every row once in the stored order with the members of the unpaged reply, and
// the unpaged reply is still the whole table, byte for byte as one document would print it.
TEST_F(DNSEndpoints, TheRuleListingPagesAndABigListingIsCompleteAndCorrect) {
  // 30000 rows in one transaction. Every third is allow, every seventh has client 2, enabled
  // alternates, hits = i, and every fifth has a note with characters that need escaping.
  constexpr int kRules = 30000;
  st->WithTx(Ctx(), [&](store::Tx& tx) {
    for (int i = 0; i < kRules; ++i)
      tx.Exec("INSERT INTO dns_rule(kind,match_type,pattern,client_id,enabled,hits,note,created_utc) VALUES(?,?,?,?,?,?,?,?)",
              {std::string(i % 3 ? "block" : "allow"), std::string("exact"), fmt::format("r{:06}.example", i),
               i % 7 ? store::SqlValue(nullptr) : store::SqlValue(int64_t{2}), int64_t{i % 2}, int64_t{i},
               i % 5 ? store::SqlValue(nullptr) : store::SqlValue(std::string("note <&> \u00e9")),
               std::string("2026-12-16T08:00:00Z")});
  });
  // Every row as an object in column order, read apart from the listing's own code.
  Json want = Json::array();
  {
    // A direct read in rowid order, independent of the listing's code, gives the reference rows.
    auto db = st->DB();
    SQLite::Statement q(db.Raw(), "SELECT * FROM dns_rule ORDER BY rowid");
    while (q.executeStep()) want.push_back(store::RowJSON(q, 0));
  }
  ASSERT_EQ(want.size(), static_cast<size_t>(kRules));

  auto whole = Viewer("GET", "/api/dns/rules");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/json");
  // The unpaged reply is a bare array, byte-identical to MarshalJSON of the reference plus one
  // line feed.
  EXPECT_TRUE(whole.body == MarshalJSON(want) + "\n") << whole.body.substr(0, 300);

  Json walked = Json::array();
  // Pages of 700: 30000 rows fill 42 full pages and a 43rd of 600, and page 44 is empty, which
  // ends the walk.
  for (int page = 1;; ++page) {
    auto r = Viewer("GET", "/api/dns/rules?page=" + std::to_string(page) + "&size=700");
    ASSERT_EQ(r.status, 200);
    const Json j = ParseJSON(r.body);
    EXPECT_EQ(j["total"], kRules);
    EXPECT_EQ(j["page"], page);
    EXPECT_EQ(j["size"], 700);
    if (j["items"].empty()) break;
    ASSERT_LE(j["items"].size(), 700u);
    for (const auto& row : j["items"]) walked.push_back(row);
    // Caps the loop at kRules pages, so a listing whose pages never run out fails instead of
    // hanging.
    ASSERT_LT(page, kRules) << "the pages never end";
  }
  EXPECT_TRUE(walked == want) << walked.size() << " rows walked";

  struct Case {
    std::string query;
    int64_t page, size;
    int64_t firstID;
  };
  // ids are consecutive from the first row, so page 2 at the default size starts at firstID +
  // kListPageSize.
  const int64_t firstID = want[0]["id"].get<int64_t>();
  // Page and size values below 1 become 1, a non-number page is 1, and an oversize size is capped
  // at kMaxListPageSize.
  const Case cases[] = {
      {"size=5", 1, 5, firstID},
      {"page=2", 2, kListPageSize, firstID + kListPageSize},
      {"page=0&size=0", 1, 1, firstID},
      {"page=x&size=99999", 1, kMaxListPageSize, firstID},
      {"page=-3&size=3", 1, 3, firstID},
  };
  for (const auto& c : cases) {
    const Json j = ParseJSON(Viewer("GET", "/api/dns/rules?" + c.query).body);
    EXPECT_EQ(j["page"], c.page) << c.query;
    EXPECT_EQ(j["size"], c.size) << c.query;
    ASSERT_EQ(j["items"].size(), static_cast<size_t>(c.size)) << c.query;
    EXPECT_EQ(j["items"][0]["id"], c.firstID) << c.query;
  }

  // The allow and block views page in the database as well, search included.
  Json j = ParseJSON(Viewer("GET", "/api/dns/blocklist?q=R0299&size=500").body);
  EXPECT_EQ(j["total"], 58);  // r029900..r029999 that are block rules without a client
  ASSERT_EQ(j["items"].size(), 58u);
  EXPECT_EQ(j["items"][0]["pattern"], "r029999.example");  // the newest first
  // Global allow rules are the 10000 multiples of 3 minus the 1429 that are also multiples of 7,
  // which is 8571. Page 18 at size 500 starts after 8500, leaving 71.
  j = ParseJSON(Viewer("GET", "/api/dns/allowlist?page=18&size=500").body);
  EXPECT_EQ(j["total"], 8571);
  ASSERT_EQ(j["items"].size(), 71u);
}

// The listing's bytes for a small table, written out: members in column order, NULLs as
// null, text escaped the wire way, one line feed after the document; the paged form beside it.
TEST_F(DNSEndpoints, TheRuleListingKeepsItsExactBytes) {
  // Two rows with fixed ids. The second has a client, enabled 0, and a note with <, >, & and é.
  st->DB().Exec("INSERT INTO dns_rule(id,kind,match_type,pattern,client_id,enabled,hits,note,created_utc) VALUES"
                "(4,'block','exact','ads.example',NULL,1,0,NULL,'2026-12-16T08:00:00Z'),"
                "(9,'allow','wildcard','*.cdn.example',3,0,12,'a <b> & \u00e9','2026-12-16T08:00:01Z')");
  const std::string rows =
      R"({"id":4,"kind":"block","match_type":"exact","pattern":"ads.example","client_id":null,"enabled":1,"hits":0,)"
      R"("note":null,"created_utc":"2026-12-16T08:00:00Z"},)"
      R"({"id":9,"kind":"allow","match_type":"wildcard","pattern":"*.cdn.example","client_id":3,"enabled":0,"hits":12,)"
      R"("note":"a \u003cb\u003e \u0026 )" "\u00e9" R"(","created_utc":"2026-12-16T08:00:01Z"})";
  auto whole = Viewer("GET", "/api/dns/rules");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Header("Content-Type"), "application/json");
  EXPECT_EQ(whole.body, "[" + rows + "]\n");
  // The paged form wraps the same rows as items, followed by total, page and size, and also ends
  // in a line feed.
  EXPECT_EQ(Viewer("GET", "/api/dns/rules?page=1&size=5").body,
            R"({"items":[)" + rows + R"(],"total":2,"page":1,"size":5})" "\n");
  // An empty table still gives a valid document, "[]\n".
  st->DB().Exec("DELETE FROM dns_rule");
  EXPECT_EQ(Viewer("GET", "/api/dns/rules").body, "[]\n");
}

// 200,000 rules, far more than one chunk of the streamed listing: the unpaged reply comes in
// chunks and is the whole table in order, byte for byte what the rows print as (the form the
// test above pins); pages across it are the same rows.
TEST_F(DNSEndpoints, AListingOfTwoHundredThousandRulesIsStreamedWhole) {
  constexpr int kRules = 200000;
  auto rowText = [](int i) {
    return fmt::format(R"({{"id":{},"kind":"block","match_type":"exact","pattern":"r{:06}.example","client_id":{},)"
                       R"("enabled":1,"hits":{},"note":{},"created_utc":"2026-12-16T08:00:00Z"}})",
                       i + 1, i, i % 7 ? "null" : "2", i, i % 5 ? "null" : R"("n\u0026)" + std::to_string(i) + "\"");
  };
  st->WithTx(Ctx(), [&](store::Tx& tx) {
    // One prepared statement, rebound for every row, keeps 200000 inserts within one transaction.
    SQLite::Statement q(tx.Raw(),
                        "INSERT INTO dns_rule(id,kind,match_type,pattern,client_id,enabled,hits,note,created_utc) "
                        "VALUES(?,'block','exact',?,?,1,?,?,'2026-12-16T08:00:00Z')");
    for (int i = 0; i < kRules; ++i) {
      q.bind(1, i + 1);
      q.bind(2, fmt::format("r{:06}.example", i));
      // bind with only an index binds NULL, matching the null client in rowText.
      if (i % 7) q.bind(3);
      else q.bind(3, 2);
      q.bind(4, i);
      if (i % 5) q.bind(5);
      else q.bind(5, "n&" + std::to_string(i));
      q.exec();
      // reset clears the executed state so the same statement can run again with new bindings.
      q.reset();
    }
  });
  std::string want = "[";
  for (int i = 0; i < kRules; ++i) want += (i ? "," : "") + rowText(i);
  want += "]\n";

  auto whole = Viewer("GET", "/api/dns/rules");
  ASSERT_EQ(whole.status, 200);
  // A chunked transfer shows the reply was streamed rather than sent with one Content-Length.
  EXPECT_EQ(whole.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(whole.body.size(), want.size());
  EXPECT_TRUE(whole.body == want) << whole.body.substr(0, 300);

  // Pages of 1000: page 200 is the last full one and page 201 is empty. std::min keeps the
  // expected loop inside the table.
  for (const int page : {1, 2, 137, 200, 201}) {
    auto r = Viewer("GET", "/api/dns/rules?page=" + std::to_string(page) + "&size=1000");
    ASSERT_EQ(r.status, 200);
    std::string items;
    for (int i = (page - 1) * 1000; i < std::min(page * 1000, kRules); ++i) items += (items.empty() ? "" : ",") + rowText(i);
    EXPECT_TRUE(r.body == fmt::format(R"({{"items":[{}],"total":{},"page":{},"size":1000}})" "\n", items, kRules, page))
        << "page " << page << ": " << r.body.substr(0, 200);
  }
}

TEST_F(DNSEndpoints, ExportThenImportGivesTheSameRules) {
  // Three client-7 rules inserted out of order, plus one global rule that must not appear in the
  // client-7 export.
  for (const char* p : {"b.example", "a.example", "c.example"}) addRule("allow", "exact", p, 7);
  addRule("allow", "exact", "global.example");
  auto r = Viewer("GET", "/api/dns/rules/export?kind=allow&client_id=7");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=dns-allowlist.txt");
  // The export is the sorted patterns, one per line, each ending in a line feed.
  EXPECT_EQ(r.body, "a.example\nb.example\nc.example\n");
  EXPECT_EQ(errorOf(Viewer("GET", "/api/dns/rules/export?kind=x")), "kind must be allow or block");

  // The exported file imported into client 8 must give the same export for that client.
  auto in = importRules(Json{{"kind", "allow"}, {"client_id", 8}, {"text", r.body}});
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(ParseJSON(in.body)["added"], 3);
  EXPECT_EQ(Viewer("GET", "/api/dns/rules/export?kind=allow&client_id=8").body, r.body);
  // Importing the file again into the same place changes nothing.
  in = importRules(Json{{"kind", "allow"}, {"client_id", 8}, {"text", r.body}});
  EXPECT_EQ(ParseJSON(in.body)["skipped"], 3);
  EXPECT_EQ(patterns("allow", 8), patterns("allow", 7));
}

// An export far longer than one piece comes in chunks and is byte for byte the patterns of
// that kind and client in byte order, equal patterns (two match types, or rows the table
// engine stored twice) each once per row, wherever a piece ends.
TEST_F(DNSEndpoints, AnExportOfManyPiecesKeepsItsBytesAndOrder) {
  std::vector<std::string> want;
  st->WithTx(Ctx(), [&](store::Tx& tx) {
    SQLite::Statement q(tx.Raw(),
                        "INSERT INTO dns_rule(kind,match_type,pattern,client_id,enabled,hits,created_utc) "
                        "VALUES(?,?,?,?,1,0,'2026-12-16T08:00:00Z')");
    // Binds one row's values and runs the shared statement. Client 0 is stored as NULL, the global
    // form.
    auto add = [&](const char* kind, const char* type, const std::string& pattern, int64_t client) {
      q.bind(1, kind);
      q.bind(2, type);
      q.bind(3, pattern);
      if (client == 0) q.bind(4);
      else q.bind(4, client);
      q.exec();
      q.reset();
    };
    // Inserted out of order, so the reply's order is the export's own.
    for (int i = 20000; i-- > 0;) {
      const std::string p = fmt::format("r{:05}.example", (i * 7919) % 20000);
      add("block", "exact", p, 0);
      want.push_back(p);
      // i = 0, 997, …, 19940 gives 21 patterns stored a second time as wildcard rules. Both rows
      // must appear in the export.
      if (i % 997 == 0) {  // the same pattern again, some of them right at a piece's edge
        add("block", "wildcard", p, 0);
        want.push_back(p);
      }
      // Allow rules and client-4 rules share the table but must stay out of the global block
      // export. The i % 5 == 0 case gives client 4 exactly 4000 rules.
      if (i % 3 == 0) add("allow", "exact", p, 0);  // another kind
      if (i % 5 == 0) add("block", "exact", p + ".client", 4);  // another client
    }
    add("block", "regex", "/^Z[0-9]$/", 0);
    want.push_back("/^Z[0-9]$/");
    // The UTF-8 bytes of é. Both std::sort and SQLite's binary order compare bytes as unsigned, so
    // this pattern sorts after the ASCII ones.
    add("block", "exact", "\xc3\xa9t\xc3\xa9.example", 0);
    want.push_back("\xc3\xa9t\xc3\xa9.example");
  });
  // 20000 + 21 + 2 = 20023 lines in byte order, the order the export must keep.
  std::sort(want.begin(), want.end());
  std::string text;
  for (const auto& p : want) text += p + "\n";

  auto r = Viewer("GET", "/api/dns/rules/export?kind=block");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=dns-blocklist.txt");
  EXPECT_EQ(r.body.size(), text.size());
  EXPECT_TRUE(r.body == text) << r.body.substr(0, 200);
  // What one statement over the whole table gives, as the export was read before.
  std::string whole;
  for (const auto& row : st->DB().Query(
           "SELECT pattern FROM dns_rule WHERE kind='block' AND COALESCE(client_id,0)=0 ORDER BY pattern"))
    whole += store::AsText(row[0]) + "\n";
  EXPECT_TRUE(r.body == whole);

  // One piece or none: sent whole, with its length.
  auto client = Viewer("GET", "/api/dns/rules/export?kind=block&client_id=4");
  ASSERT_EQ(client.status, 200);
  // The client-4 export (4000 lines) and the empty export come without chunked transfer, so their
  // length is sent.
  EXPECT_EQ(client.Header("Transfer-Encoding"), "");
  EXPECT_EQ(std::count(client.body.begin(), client.body.end(), '\n'), 4000);
  auto none = Viewer("GET", "/api/dns/rules/export?kind=allow&client_id=9");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
}

// A large import that breaks in its middle, in its JSON or in the database, writes nothing,
// applies nothing and answers the error; the same import without the fault stores it all.
TEST_F(DNSEndpoints, ALargeImportBrokenInItsMiddleWritesNothing) {
  addRule("block", "exact", "kept.example");
  std::string lines;
  for (int i = 0; i < 100000; ++i) lines += fmt::format("r{:06}.example\n", i);
  const std::string good = MarshalJSON(Json{{"kind", "block"}, {"text", lines}});
  const size_t middle = good.find("r050000.example");
  ASSERT_NE(middle, std::string::npos);
  const size_t before = applies();

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // Each broken body, with the fault placed halfway through the text, must answer 400 without
  // storing any row.
  const Case cases[] = {
      {"a bad escape", good.substr(0, middle) + "\\x" + good.substr(middle), 400, "bad json"},
      {"a raw control character", good.substr(0, middle) + "\x01" + good.substr(middle), 400, "bad json"},
      {"cut short", good.substr(0, good.size() - 3), 400, "bad json"},
      {"the kind after the text, wrong",
       R"({"text":)" + MarshalJSON(Json(lines.substr(0, 1600))) + R"(,"kind":"deny"})", 400,
       "kind must be allow or block"},
  };
  for (const auto& c : cases) {
    auto r = Admin("POST", "/api/dns/rules/import", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(errorOf(r), c.error) << c.name;
  }
  // The database refuses one row in the middle: the rows before it go too.
  st->DB().Exec("CREATE TRIGGER refuse_one BEFORE INSERT ON dns_rule WHEN NEW.pattern='r050000.example' "
                "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto r = Admin("POST", "/api/dns/rules/import", good);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(errorOf(r), HasSubstr("refused by the test"));
  EXPECT_EQ(patterns("block"), (std::vector<std::string>{"kept.example"}));
  EXPECT_EQ(applies(), before);
  EXPECT_FALSE(st->DB().QueryRow("SELECT 1 FROM audit_log WHERE action='dns.rules.bulk'"));

  // Without the trigger the same body stores all 100000 lines, plus kept.example, and applies
  // once.
  st->DB().Exec("DROP TRIGGER refuse_one");
  r = Admin("POST", "/api/dns/rules/import", good);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(ParseJSON(r.body)["added"], 100000);
  EXPECT_EQ(patterns("block").size(), 100001u);
  EXPECT_EQ(applies(), before + 1);
}

// ---- categories ----

TEST_F(DNSEndpoints, CategoriesListSwitchAndEnable) {
  // A RAM probe of 65536 leaves room to enable feeds. Rewire makes the API read the new hook.
  hooks.Caps.RAMProbe = [] { return int64_t{65536}; };
  Rewire();
  auto r = Viewer("GET", "/api/dns/categories");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = ParseJSON(r.body);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["id"], 1);
  EXPECT_EQ(list[0]["category"], "ads");
  for (const char* key : {"name", "description", "enabled", "domains", "sync_status", "last_sync"})
    EXPECT_TRUE(list[0].contains(key)) << key;

  // Enabling feed 18 answers {"ok":true} and stores enabled 1. A body that is not JSON, or an
  // enabled value that is not a number, gets "bad request".
  r = Admin("PUT", "/api/dns/categories/18", R"({"enabled":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body), ParseJSON(R"({"ok":true})"));
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT enabled FROM dns_feed WHERE id=18"))[0]), 1);
  EXPECT_EQ(errorOf(Admin("PUT", "/api/dns/categories/18", "nope")), "bad request");
  EXPECT_EQ(errorOf(Admin("PUT", "/api/dns/categories/18", R"({"enabled":"yes"})")), "bad request");

  // Enabling a category by name leaves none of its feeds disabled.
  r = Admin("POST", "/api/dns/categories", R"({"category":"social"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM dns_feed WHERE category='social' AND enabled=0"))[0]), 0);

  // An unknown category with a feed_url adds a custom, non-catalog, enabled domains feed. It keeps
  // the given name and uses "custom" as description and category.
  r = Admin("POST", "/api/dns/categories", R"({"category":"nowhere","name":"Mine","feed_url":"https://lists.example/x.txt"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = st->DB().QueryRow("SELECT name,description,category,kind,is_catalog,enabled FROM dns_feed WHERE url=?",
                               {std::string("https://lists.example/x.txt")});
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (store::SqlRow{std::string("Mine"), std::string("custom"), std::string("custom"), std::string("domains"),
                                 int64_t{0}, int64_t{1}}));
  r = Admin("POST", "/api/dns/categories", R"({"category":"nowhere","feed_url":"file:///etc/shadow"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Feed URL must start with http:// or https://");
}

TEST_F(DNSEndpoints, CategoriesPastTheCapacityAreRefusedAndFailedAppliesTakenBack) {
  // A probe of 64 leaves no capacity. Enabling a category or a feed answers 409, and nothing
  // becomes enabled.
  hooks.Caps.RAMProbe = [] { return int64_t{64}; };
  Rewire();
  auto r = Admin("POST", "/api/dns/categories", R"({"category":"adult"})");
  EXPECT_EQ(r.status, 409) << r.body;
  r = Admin("PUT", "/api/dns/categories/12", R"({"enabled":1})");
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM dns_feed WHERE category='adult' AND enabled=1"))[0]), 0);

  // Clearing the probe and rewiring lifts the cap. Failed applies then answer 422 and undo the
  // change, as the unchanged enabled flag and the missing URL row show.
  hooks.Caps.RAMProbe = nullptr;
  Rewire();
  FailApplies();
  r = Admin("PUT", "/api/dns/categories/1", R"({"enabled":0})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT enabled FROM dns_feed WHERE id=1"))[0]), 1);
  r = Admin("POST", "/api/dns/categories", R"({"category":"none","feed_url":"http://lists.example/y"})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_FALSE(st->DB().QueryRow("SELECT id FROM dns_feed WHERE url='http://lists.example/y'"));
}

// ---- services and client categories ----

TEST_F(DNSEndpoints, ServiceCatalogueAndSwitches) {
  auto r = Viewer("GET", "/api/dns/services/available");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(ParseJSON(r.body).size(), 2u) << r.body;
  // The first catalogue entry as the fake serves it, with its fields passed through unchanged.
  EXPECT_EQ(ParseJSON(r.body)[0], ParseJSON(R"({"id":"youtube","name":"YouTube","group":"video","icon":"PHN2Zy8+"})"));

  // Global tiktok is switched on and then off, and switched on for client 4. Each client keeps its
  // own last state, and client 5 has none.
  for (const char* body : {R"({"service":"tiktok","client_id":0,"enabled":1})", R"({"service":"tiktok","client_id":0,"enabled":0})",
                           R"({"service":"tiktok","client_id":4,"enabled":1})"}) {
    r = Admin("PUT", "/api/dns/services", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(ParseJSON(Viewer("GET", "/api/dns/services").body), ParseJSON(R"([{"service":"tiktok","enabled":0}])"));
  EXPECT_EQ(ParseJSON(Viewer("GET", "/api/dns/services?client_id=4").body), ParseJSON(R"([{"service":"tiktok","enabled":1}])"));
  EXPECT_EQ(ParseJSON(Viewer("GET", "/api/dns/services?client_id=5").body), Json::array());
  // A body that is not JSON, an empty service and a missing service all get "service required".
  for (const char* bad : {"nope", R"({"service":""})", R"({"enabled":1})"})
    EXPECT_EQ(errorOf(Admin("PUT", "/api/dns/services", bad)), "service required") << bad;

  // A failed apply answers 422 and leaves client 4's service enabled.
  FailApplies();
  r = Admin("PUT", "/api/dns/services", R"({"service":"tiktok","client_id":4,"enabled":0})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(ParseJSON(Viewer("GET", "/api/dns/services?client_id=4").body), ParseJSON(R"([{"service":"tiktok","enabled":1}])"));
}

TEST_F(DNSEndpoints, ClientCategorySwitchUpserts) {
  // Two switches for the same client and category leave one row holding the last value, enabled 0.
  for (const char* body : {R"({"client_id":3,"category":"adult","enabled":1})", R"({"client_id":3,"category":"adult","enabled":0})"})
    ASSERT_EQ(Admin("PUT", "/api/dns/client-categories", body).status, 200) << body;
  auto rows = st->DB().Query("SELECT client_id,category,enabled FROM dns_client_category");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (store::SqlRow{int64_t{3}, std::string("adult"), int64_t{0}}));
  // A body that is not JSON, client 0 and an empty category are refused with one shared message.
  for (const char* bad : {"x", R"({"client_id":0,"category":"adult"})", R"({"client_id":3,"category":""})"})
    EXPECT_EQ(errorOf(Admin("PUT", "/api/dns/client-categories", bad)), "client_id and category required") << bad;
}

// ---- pure pieces ----

TEST(DNSViews, ClampAtoiAndRuleForms) {
  // clampAtoi(text, default, min, max): "0" gives the minimum 1 and "9999" the maximum 500. Text
  // that is empty, not a number or has trailing characters gives the default. Values too large to
  // parse clamp to the bound on their side.
  EXPECT_EQ(clampAtoi("0", 50, 1, 500), 1);
  EXPECT_EQ(clampAtoi("9999", 50, 1, 500), 500);
  EXPECT_EQ(clampAtoi("abc", 50, 1, 500), 50);
  EXPECT_EQ(clampAtoi("", 50, 1, 500), 50);
  EXPECT_EQ(clampAtoi("12x", 50, 1, 500), 50);
  EXPECT_EQ(clampAtoi("99999999999999999999", 50, 1, 500), 500);
  EXPECT_EQ(clampAtoi("-99999999999999999999", 50, 1, 500), 1);

  // For exact rules, surrounding space, a hosts-file address and a trailing dot are dropped and
  // the name is lowercased. Adblock text keeps its case, and a "!" comment becomes empty.
  EXPECT_EQ(normalizeRulePattern("  0.0.0.0\tAds.Example.COM. ", "exact"), "ads.example.com");
  EXPECT_EQ(normalizeRulePattern("! comment", "adblock"), "");
  EXPECT_EQ(normalizeRulePattern(" ||Ads.example^ ", "adblock"), "||Ads.example^");
  // The base domain drops the adblock markers and options and lowercases the name. For wildcards
  // it drops "*.". Regex rules have none.
  EXPECT_EQ(ruleBaseDomain("@@||CDN.example^$important", "adblock"), "cdn.example");
  EXPECT_EQ(ruleBaseDomain("*.ads.example", "wildcard"), "ads.example");
  EXPECT_EQ(ruleBaseDomain("/ads/", "regex"), "");
  // csvCell quotes every cell and puts an apostrophe before a leading "-". An empty value becomes
  // a pair of quotes.
  EXPECT_EQ(csvCell("-1+1"), "\"'-1+1\"");
  EXPECT_EQ(csvCell(""), "\"\"");
}

}  // namespace
}  // namespace brx::api::testing
