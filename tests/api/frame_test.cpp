/*
 * Tests the frame every route shares, through a real loopback server: security headers, plain-text
 * 404s under /api, the banner or console outside it, the Host allow-list, a listener's sign-in
 * refusal, HEAD, and the many fields of /api/health and /api/version. FrameTest serves plain HTTP
 * before each test, and tests that change hooks call Rewire so a new Server is built with them.
 * Health is read both without a cookie and as a signed-in operator, since some fields go only to
 * the latter. The last tests call the router, reply writers and client-address helper directly,
 * with no HTTP.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/reply.h"
#include "api/router.h"
#include "api/routes.h"
#include "common/fsutil.h"
#include "common/version.h"
#include "fixture.h"
#include "support/damage.h"

namespace brx::api::testing {
namespace {

// Each test starts with the server already listening on an ephemeral loopback port; a test that
// needs other listener options shuts it down and calls Serve again, which gets a new port.
class FrameTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Serve();
  }
};

// Whole-string comparisons, so any added, dropped or reordered directive fails. Also used on the
// 421 refusals, so replies refused before any route still carry every header.
void ExpectSecurityHeaders(const HttpReply& r) {
  EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=63072000; includeSubDomains");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("Content-Security-Policy"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
            "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'");
}

// Four kinds of reply: a JSON route, an unknown API path, a route asked without a session and a
// page outside /api, so the headers cannot depend on which branch answered.
TEST_F(FrameTest, EveryReplyCarriesTheSecurityHeaders) {
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/health"}, {"GET", "/api/nosuch"}, {"GET", "/api/me"}, {"GET", "/dashboard"}}) {
    SCOPED_TRACE(m + " " + p);
    ExpectSecurityHeaders(Do(m, p));
  }
}

// Wrong methods on existing paths and a trailing slash get the same answer as a missing path,
// which shows matching is on method plus exact path; every case gets the plain-text body, not a
// JSON error.
TEST_F(FrameTest, UnknownPathsAndMethodsUnderApiGetThePlainTextNotFound) {
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/health"}, {"GET", "/api/apply"}, {"GET", "/api/nosuch"}, {"PUT", "/api/dns/protection"},
           {"POST", "/api/dns/protection"}, {"GET", "/api/mgmt/wan"}, {"GET", "/api/portforwards/7"},
           {"GET", "/api/dns/activity"}, {"GET", "/api/health/"}}) {
    SCOPED_TRACE(m + " " + p);
    auto r = Do(m, p);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// With no console installed, any path outside /api answers 200 with this fixed text; the dash is
// written as its UTF-8 bytes.
TEST_F(FrameTest, OtherPathsGetTheBannerWithoutAConsole) {
  auto r = Do("GET", "/anything-else");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_EQ(r.body, "corvane API up \xe2\x80\x94 UI not embedded in this build");
}

// The /api/x check shows an installed console takes only paths outside /api; unknown API paths
// still get the 404.
TEST_F(FrameTest, AnInstalledConsoleServesOutsideApi) {
  srv->SetUI([](const mgmt::Request&, mgmt::Response& res) {
    res.result(mgmt::http::status::ok);
    res.body() = "console";
  });
  EXPECT_EQ(Do("GET", "/x").body, "console");
  EXPECT_EQ(Do("GET", "/api/x").status, 404);
}

// A page that rebinds its own name to the box's address sends that name in Host (and in
// Origin, which then passes the cross-site check): refused before any route runs. The box's
// addresses in every form, localhost, its host name and the names an operator set are answered.
TEST_F(FrameTest, OnlyTheBoxsOwnNamesAreAnswered) {
  // The second name has upper case and a trailing dot; the CONSOLE.example.org case shows matching
  // ignores both.
  st->DB().Exec("INSERT INTO schema_meta(key,value) VALUES('mgmt_hostnames','fw.example.net, Console.Example.Org.')");
  char name[256] = {};
  // One byte fewer than the buffer, so a truncated name still ends in the zero the array was
  // filled with.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  const std::string port = std::to_string(http->Port());
  struct Case {
    std::string host;
    bool answered;
  } cases[] = {
      {"127.0.0.1:" + port, true},   {"10.1.2.3", true},        {"[::1]:" + port, true},
      {"localhost:" + port, true},   {"app.localhost", true},   {std::string(name) + ":" + port, true},
      {"fw.example.net", true},      {"CONSOLE.example.org:" + port, true},
      {"evil.example", false},       {"evil.example:" + port, false}, {"fw.example.net.evil.example", false},
      {"127.0.0.1.evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Origin mirrors Host so the cross-site check passes and only the Host rule can refuse; the
    // three targets cover a public GET, a POST and a page outside /api.
    const std::map<std::string, std::string> site = {{"Host", c.host}, {"Origin", "http://" + c.host}};
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/health"}, {"POST", "/api/logout"}, {"GET", "/dashboard"}}) {
      auto r = Do(method, target, "", site);
      if (c.answered) {
        EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
        continue;
      }
      // 421, with a JSON error quoting the refused name; refused names include ones that merely
      // start or end with an allowed name, so matching is on the whole name.
      EXPECT_EQ(r.status, 421) << method << " " << target;
      EXPECT_EQ(r.body, "{\"error\":\"this box does not answer to the name \\\"" + c.host +
                            "\\\": reach it by its address, its host name or localhost, or add the name to the setting mgmt_hostnames\"}\n");
      ExpectSecurityHeaders(r);
    }
  }
}

// A listener that should speak TLS but cannot yet takes no password, and says why.
TEST_F(FrameTest, ASignInOnAListenerThatMustNotTakePasswordsIsRefused) {
  AddUser("root", "correct horse");
  mgmt::ServerOptions o;
  o.signInRefusal = "sign-in refused: no TLS yet";
  // The fixture's listener is stopped first; Serve keeps the given signInRefusal while forcing
  // loopback host and port 0.
  http->Shutdown(std::chrono::milliseconds(0));
  Serve(nullptr, o);
  auto r = Login("root", "correct horse");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"sign-in refused: no TLS yet\"}\n");
  // No cookie of any kind is set on a refused sign-in.
  EXPECT_TRUE(r.Header("Set-Cookie").empty());
}

TEST_F(FrameTest, HealthAndVersion) {
  auto h = Do("GET", "/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Type"), "application/json");
  auto j = ParseJSON(h.body);
  EXPECT_EQ(j["status"], "ok");
  EXPECT_TRUE(j["server_unix"].is_number_integer());
  // A trailing Z shows the time is given in UTC.
  EXPECT_EQ(j["time"].get<std::string>().back(), 'Z');
  EXPECT_EQ(h.body.back(), '\n');

  // The padding around the name is trimmed in the reply.
  st->SetMeta("product_name", "  Edge  ");
  auto v = Do("GET", "/api/version");
  // Only the brx program knows its build; anything else says so.
  EXPECT_EQ(v.body, "{\"product\":\"corvane\",\"product_name\":\"Edge\",\"schema_version\":\"2\",\"version\":\"" +
                        std::string(kVersion) + "\",\"commit\":\"unknown\",\"modified\":false}\n");
  // The build identity is process-wide, so it is restored before the checks; a failing expectation
  // then cannot leave the fake commit for later tests.
  const BuildIdentity before = ProgramBuild();
  SetProgramBuild({"0123456789ab", true});
  auto built = ParseJSON(Do("GET", "/api/version").body);
  SetProgramBuild(before);
  EXPECT_EQ(built["commit"], "0123456789ab");
  EXPECT_EQ(built["modified"], true);
}

// A box that fell back on its kept ruleset at start, or runs without any, is not healthy,
// and the reply says which ruleset is in place (the console's rail reads the status).
TEST_F(FrameTest, HealthSaysWhichRulesetIsInPlace) {
  // Each call fetches health afresh without a cookie, i.e. the public view.
  auto health = [&] { return ParseJSON(Do("GET", "/api/health").body); };
  EXPECT_EQ(health()["status"], "ok");
  EXPECT_EQ(health()["ruleset"], "not_loaded");

  app->FallBackToKeptRuleset(Ctx());  // nothing kept in the data directory
  auto closed = health();
  EXPECT_EQ(closed["status"], "degraded");
  EXPECT_EQ(closed["ruleset"], "fail_closed");
  EXPECT_NE(closed["ruleset_note"].get<std::string>().find("the built-in fail-closed ruleset is in place"),
            std::string::npos);

  // Makes every nft load fail, so the next fallback cannot load even the built-in set and health
  // reports none.
  runner.On(
      {"nft", "-f", "-"},
      exec::Result{
          .status = 1, .signal = 0, .cancelled = false, .out = "", .err = "Error: no nf_tables\n", .truncated = false});
  app->FallBackToKeptRuleset(Ctx());
  auto none = health();
  EXPECT_EQ(none["status"], "degraded");
  EXPECT_EQ(none["ruleset"], "none");
  EXPECT_NE(none["ruleset_note"].get<std::string>().find("no ruleset is loaded"), std::string::npos);
  // The expected order is not alphabetical, so this pins the order the reply builds its keys in;
  // no database, left_out or dns_upstream key appears while those are fine or absent.
  std::vector<std::string> keys;
  for (auto it = none.begin(); it != none.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server_unix", "status", "time", "ruleset", "ruleset_note", "ruleset_since",
                                            "ruleset_kept_utc", "wan_link", "upkeep"}));
  EXPECT_FALSE(none["ruleset_since"].get<std::string>().empty());
  EXPECT_EQ(none["ruleset_kept_utc"], "");

  // keepRuleset writes a kept copy with its load time; the next fallback takes it, giving
  // last_good, the kept time, and the refusal text passed in.
  fs::MakeDirs(app->P.Dir);
  apply::KeptPass pass;
  pass.loadedUTC = "2026-03-04T05:06:07Z";
  apply::keepRuleset(app->P, "table inet filter {\n}\n", pass);
  const std::string refused = "nft validate failed (nothing applied): exit status 1: Error: syntax error";
  app->FallBackToKeptRuleset(Ctx(), refused);
  const Json kept = health();
  EXPECT_EQ(kept["status"], "degraded");
  EXPECT_EQ(kept["ruleset"], "last_good");
  EXPECT_EQ(kept["ruleset_kept_utc"], "2026-03-04T05:06:07Z");
  // nft's words only to a signed-in operator.
  EXPECT_FALSE(kept.contains("ruleset_error"));
  AddUser("root", "root-pw");
  const std::string cookie = SignIn("root", "root-pw");
  EXPECT_EQ(ParseJSON(As(cookie, "GET", "/api/health").body)["ruleset_error"], refused);
  // A forged session cookie gets the public view, without nft's words.
  EXPECT_FALSE(ParseJSON(Do("GET", "/api/health", "", {{"Cookie", "brx_session=forged"}}).body).contains("ruleset_error"));

  // With DryRun off, ApplyInternal goes through the fake runner and loads the intent, which clears
  // every fallback field.
  app->DryRun = false;
  app->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(health()["status"], "ok");
  EXPECT_EQ(health()["ruleset"], "intent");
  EXPECT_EQ(health()["ruleset_note"], "");
  EXPECT_EQ(health()["ruleset_kept_utc"], "");
  EXPECT_FALSE(ParseJSON(As(cookie, "GET", "/api/health").body).contains("ruleset_error"));
}

// A page of the intent damaged under the running API: sign-in keeps its own error, and
// health stops saying ok, says the database is damaged and how to restore it.
TEST_F(FrameTest, HealthSaysTheDatabaseIsDamagedOnceAStatementMeetsIt) {
  AddUser("root", "root-pw");
  EXPECT_EQ(ParseJSON(Do("GET", "/api/health").body)["status"], "ok");
  // Corrupts the page holding admin_user in the file under the open store; only the login's
  // statement meeting it makes health report the damage.
  brx::testing::DamageLivePage(st->Path(), "admin_user");
  const auto login = Login("root", "root-pw");
  EXPECT_EQ(login.status, 500) << login.body;
  EXPECT_EQ(ParseJSON(login.body)["error"], "login unavailable");
  const Json h = ParseJSON(Do("GET", "/api/health").body);
  EXPECT_EQ(h["status"], "degraded") << h.dump();
  EXPECT_EQ(h["database"], "damaged") << h.dump();
  EXPECT_FALSE(h["database_since"].get<std::string>().empty());
  const std::string note = h["database_note"].get<std::string>();
  EXPECT_NE(note.find("the intent database " + st->Path() + " is damaged (database disk image is malformed)"),
            std::string::npos)
      << note;
  EXPECT_NE(note.find("To restore: stop brx, move " + st->Path() + " and its -wal and -shm files aside"),
            std::string::npos)
      << note;
}

// A row the ruleset cannot take is left out of it and said: in health by table and id (its
// values to an operator only), and on the row itself in the listing, paged or not.
TEST_F(FrameTest, ARowLeftOutOfTheRulesetIsNamedInHealthAndOnTheRow) {
  // Row 6's lan_port of -80 cannot go into the ruleset; row 5 is valid, so exactly one row is left
  // out.
  st->DB().Exec("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(1,'203.0.113.6',24,'203.0.113.1',1)");
  st->DB().Exec(
      "INSERT INTO port_forward(id,wan_ip_id,proto,wan_port,lan_host,lan_port,enabled) VALUES "
      "(5,1,'tcp','8080','10.10.0.5','80',1), (6,1,'tcp','8081','10.10.0.6','-80',1)");
  app->DryRun = false;
  app->ApplyInternal(Ctx(), "port_forward change");
  const std::string why = "lan_port \"-80\" is not a port or range";
  EXPECT_EQ(app->LeftOutRows(), (std::vector<render::LeftOutRow>{{"port_forward", 6, why}}));

  const Json h = ParseJSON(Do("GET", "/api/health").body);
  EXPECT_EQ(h["status"], "degraded");
  // The public view names table and id only; the reason goes to a signed-in operator.
  EXPECT_EQ(h["left_out"], Json::parse(R"([{"table":"port_forward","id":6}])")) << h.dump();
  EXPECT_EQ(h["left_out_note"], "1 row of the intent is left out of the firewall ruleset: port_forward 6");
  AddUser("root", "root-pw");
  admin = SignIn("root", "root-pw");
  EXPECT_EQ(ParseJSON(As(admin, "GET", "/api/health").body)["left_out"][0]["why"], why);

  for (const char* target : {"/api/portforwards", "/api/portforwards?page=1"}) {
    SCOPED_TRACE(target);
    Json rows = ParseJSON(As(admin, "GET", target).body);
    // The paged listing answers an object with items, the plain one a bare array; both mark only
    // row 6.
    if (rows.is_object()) rows = rows["items"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].contains("left_out")) << rows.dump();
    EXPECT_EQ(rows[1]["left_out"], "left out of the firewall ruleset: " + why);
  }

  // Mended, the row goes in and health is ok again.
  st->DB().Exec("UPDATE port_forward SET lan_port='80' WHERE id=6");
  // After the mend the reapply takes row 6 and health returns to ok.
  app->ApplyInternal(Ctx(), "port_forward change");
  EXPECT_EQ(ParseJSON(Do("GET", "/api/health").body)["status"], "ok");
  EXPECT_FALSE(ParseJSON(As(admin, "GET", "/api/portforwards").body)[1].contains("left_out"));
}

// The WAN link as the kernel's operstate under the applier's sysfs view tells it, for the
// interface the daemon names ("wan0" when it names none): a link that is down degrades the
// box, one it cannot tell does not.
TEST_F(FrameTest, HealthReadsTheWanLink) {
  // The sysfs view goes to the temp directory. The hook reads wan by reference, so each case
  // changes what it returns without another Rewire; this Rewire builds the server with the hook.
  app->P.SysClassNet = tmp.File("net");
  std::string wan;
  hooks.Settings.WanIface = [&wan] { return wan; };
  Rewire();
  struct Case {
    std::string iface;      // what the daemon names
    const char* operstate;  // nullptr: no such interface
    std::string link, status;
  } cases[] = {
      {"", nullptr, "unknown", "ok"},
      {"", "up\n", "up", "ok"},
      {"", "down\n", "down", "degraded"},
      {"enp3s0", "up\n", "up", "ok"},
      {"enp3s0", "lowerlayerdown\n", "down", "degraded"},
      {"enp3s0", "dormant", "down", "degraded"},
      {"enp3s0", "unknown\n", "unknown", "ok"},
      {"../enp3s0", "down\n", "unknown", "ok"},  // not an interface's name: nothing is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface + " " + (c.operstate ? c.operstate : "<missing>"));
    // Cleared each case so one case's operstate file cannot answer for the next.
    std::filesystem::remove_all(tmp.File("net"));
    wan = c.iface;
    if (c.operstate) {
      // An empty name means the file goes under wan0, the interface read when the daemon names
      // none. For ../enp3s0 the file lands outside net/ and is not read, giving unknown.
      const std::string dev = tmp.File("net/" + (c.iface.empty() ? std::string("wan0") : c.iface));
      fs::MakeDirs(dev);
      fs::WriteFileAtomic(dev + "/operstate", c.operstate);
    }
    const auto j = ParseJSON(Do("GET", "/api/health").body);
    EXPECT_EQ(j["wan_link"], c.link);
    EXPECT_EQ(j["status"], c.status);
  }
}

// The forwarder's encrypted upstream as health tells it: a failing one degrades the box, and
// the resolver and a failure's words go only to a signed-in operator.
TEST_F(FrameTest, HealthSaysAFailingEncryptedUpstream) {
  // The hook returns a copy of now on each call, so each case only assigns now before asking.
  UpstreamHealth now;
  hooks.Caps.Upstream = [&now]() -> std::optional<UpstreamHealth> { return now; };
  Rewire();
  AddUser("root", "root-pw");
  const std::string cookie = SignIn("root", "root-pw");
  const std::string why = "DNS over TLS to 9.9.9.9:853 (dns.quad9.net): certificate not accepted for dns.quad9.net: hostname mismatch";
  struct Case {
    UpstreamHealth h;
    std::string status;
    Json item;  // as a signed-in operator reads it
  } cases[] = {
      {{"127.0.0.1:5353", false, "", "", ""}, "ok", {{"transport", "plain"}, {"upstream", "127.0.0.1:5353"}}},
      {{"tls://9.9.9.9:853#dns.quad9.net", true, "connecting", "", "2026-12-18T00:00:00Z"},
       "ok",
       {{"transport", "tls"}, {"upstream", "tls://9.9.9.9:853#dns.quad9.net"}, {"state", "connecting"}, {"since", "2026-12-18T00:00:00Z"}}},
      {{"tls://9.9.9.9:853#dns.quad9.net", true, "ok", "", "2026-12-18T00:00:01Z"},
       "ok",
       {{"transport", "tls"}, {"upstream", "tls://9.9.9.9:853#dns.quad9.net"}, {"state", "ok"}, {"since", "2026-12-18T00:00:01Z"}}},
      {{"tls://9.9.9.9:853#dns.quad9.net", true, "failing", why, "2026-12-18T00:00:02Z"},
       "degraded",
       {{"transport", "tls"}, {"upstream", "tls://9.9.9.9:853#dns.quad9.net"}, {"state", "failing"}, {"since", "2026-12-18T00:00:02Z"}, {"error", why}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.h.state);
    now = c.h;
    const auto in = ParseJSON(As(cookie, "GET", "/api/health").body);
    EXPECT_EQ(in["status"], c.status);
    EXPECT_EQ(in["dns_upstream"], c.item);
    const auto out = ParseJSON(Do("GET", "/api/health").body);
    EXPECT_EQ(out["status"], c.status);
    // The public view is the operator's minus the resolver address and the failure text; status is
    // the same in both.
    Json publicItem = c.item;
    publicItem.erase("upstream");
    publicItem.erase("error");
    EXPECT_EQ(out["dns_upstream"], publicItem);
  }
}

// A non-zero Content-Length with an empty body shows HEAD keeps the GET reply's length and drops
// only the body.
TEST_F(FrameTest, HeadAnswersAGetRouteWithoutABody) {
  auto r = Do("HEAD", "/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.empty());
  EXPECT_NE(r.Header("Content-Length"), "0");
}

// The router is built straight from the server, with no HTTP; Find gives the matched route and any
// one-segment id.
TEST_F(FrameTest, RouterMatchesExactPathsAndOneSegmentIDs) {
  Router r(*srv);
  EXPECT_TRUE(r.Find(mgmt::http::verb::get, "/api/dashboard"));
  EXPECT_TRUE(r.Find(mgmt::http::verb::head, "/api/dashboard"));
  // HEAD matches only where a GET route exists; /api/apply has none.
  EXPECT_FALSE(r.Find(mgmt::http::verb::head, "/api/apply"));
  auto one = r.Find(mgmt::http::verb::post, "/api/dns/feeds/12/refresh");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->id, "12");
  // The route names show which handler each path reaches: the refresh-all path, with no id in it,
  // and the collection's create.
  EXPECT_EQ(r.Find(mgmt::http::verb::post, "/api/dns/feeds/refresh")->route->name, "handleDNSRefreshAll");
  EXPECT_EQ(r.Find(mgmt::http::verb::post, "/api/dns/feeds")->route->name, "crudCreate");
}

TEST(ReplyTest, WireFormEscapesAndKeepsIntegers) {
  mgmt::Response res;
  Json v = Json::object();
  v["a"] = "<b>&";
  v["n"] = 443;
  v["f"] = 443.0;
  writeJSON(res, status::ok, v);
  EXPECT_EQ(res.body(), "{\"a\":\"\\u003cb\\u003e\\u0026\",\"n\":443,\"f\":443}\n");
  // writeErr replaces both the earlier body and the status.
  writeErr(res, status::conflict, "busy");
  EXPECT_EQ(res.body(), "{\"error\":\"busy\"}\n");
  EXPECT_EQ(res.result(), status::conflict);
}

// IO and Internal both map to 500; every other kind has its own code.
TEST(ReplyTest, ErrorKindsMapToStatusCodes) {
  const std::vector<std::pair<ErrorKind, int>> cases = {
      {ErrorKind::BadInput, 400},    {ErrorKind::NotFound, 404},     {ErrorKind::Conflict, 409},
      {ErrorKind::Unavailable, 503}, {ErrorKind::Unauthorized, 401}, {ErrorKind::Forbidden, 403},
      {ErrorKind::TooLarge, 413},    {ErrorKind::RateLimited, 429},  {ErrorKind::IO, 500},
      {ErrorKind::Internal, 500},
  };
  for (auto [k, code] : cases) EXPECT_EQ(static_cast<int>(StatusFor(k)), code);
}

// SortedKeys reorders nested objects too, not only the top level.
TEST(ReplyTest, SortedKeysOrdersEveryObject) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = Json::object({{"y", 1}, {"b", 2}});
  EXPECT_EQ(MarshalJSON(SortedKeys(v)), "{\"a\":{\"b\":2,\"y\":1},\"z\":1}");
}

// Only the ::ffff: prefix before a dotted IPv4 address is stripped; ::ffff:1 has no dotted part
// and is kept whole.
TEST(ClientIPTest, StripsTheIPv4MappedPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::ffff:192.0.2.7", "192.0.2.7"}, {"192.0.2.7", "192.0.2.7"}, {"2001:db8::1", "2001:db8::1"}, {"::ffff:1", "::ffff:1"}};
  for (const auto& [in, want] : cases) {
    Ctx ctx;
    mgmt::Request req;
    mgmt::Response res;
    // Only the address matters here; the port and flag are fixed for every case.
    mgmt::Peer peer{in, 1, false};
    Call c{ctx, req, peer, res, "", std::nullopt};
    EXPECT_EQ(Shared::clientIP(c), want);
  }
}

}  // namespace
}  // namespace brx::api::testing
