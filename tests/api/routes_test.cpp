/*
 * Holds the route table to the rules the API keeps, first as plain data and then through a served
 * handler. The table checks need each method and pattern once, under /api/, and derive every
 * guard, body limit and audit action from short lists of exceptions. The GuardMatrix tests serve
 * the real router with an admin session and a readonly one. They check that lookup agrees with a
 * regex walk of the table and that each guard answers no cookie, readonly and admin as expected.
 * They also cover the fixed replies of unwired hooks, the threat refresh's fetch hooks, and that
 * each admin change writes at most one audit row.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "api/router.h"
#include "api/routes.h"
#include "fixture.h"

namespace brx::api::testing {
namespace {

// Turns a pattern into a path that can be requested by putting "1" in place of the first {id}
// only, so "/api/dns/feeds/{id}/refresh" becomes "/api/dns/feeds/1/refresh". A pattern without
// {id} comes back unchanged.
std::string concrete(const Route& r) {
  std::string p = r.pattern;
  if (auto i = p.find("{id}"); i != std::string::npos) p.replace(i, 4, "1");
  return p;
}

std::string methodOf(const Route& r) { return std::string(mgmt::http::to_string(r.method)); }

// Routes are keyed as "METHOD pattern", so the same pattern may appear under two methods; a second
// insert of a key returns false and fails.
TEST(RouteTable, HoldsEveryRouteOnce) {
  const auto& routes = Routes();
  ASSERT_FALSE(routes.empty());
  std::set<std::string> seen;
  for (const auto& r : routes) {
    EXPECT_TRUE(seen.insert(methodOf(r) + " " + r.pattern).second) << r.pattern;
    EXPECT_EQ(r.pattern.rfind("/api/", 0), 0u) << r.pattern;
    EXPECT_NE(r.fn, nullptr) << r.pattern;
  }
}

// The rule: a listed public route is Public, any other GET is Session unless it is one of the
// admin reads (exports and the snapshot list), and every other method is Admin. For example, "POST
// /api/logout" is Public and "GET /api/snapshots-list" is Admin.
TEST(RouteTable, TheRuleBehindTheGuards) {
  const std::set<std::string> publicRoutes = {"POST /api/login", "POST /api/logout", "GET /api/health",
                                              "GET /api/version", "GET /api/licences", "GET /api/eula"};
  const std::set<std::string> adminReads = {"GET /api/backup/export", "GET /api/snapshots/{id}/export",
                                            "GET /api/snapshots-list"};
  for (const auto& r : Routes()) {
    const std::string k = methodOf(r) + " " + r.pattern;
    Guard want = publicRoutes.count(k)               ? Guard::Public
                 : r.method == mgmt::http::verb::get ? (adminReads.count(k) ? Guard::Admin : Guard::Session)
                                                     : Guard::Admin;
    EXPECT_EQ(r.guard, want) << k;
  }
}

// Only the listed keys may carry a non-default limit, so a new route is held to kDefaultBodyLimit
// until it is added here.
TEST(RouteTable, BodyLimitsAreSmallForLoginAndLargeOnlyForImport) {
  for (const auto& r : Routes()) {
    const std::string k = methodOf(r) + " " + r.pattern;
    if (k == "POST /api/login" || k == "POST /api/logout") EXPECT_EQ(r.bodyLimit, kLoginBodyLimit) << k;
    else if (k == "POST /api/backup/import") EXPECT_EQ(r.bodyLimit, kImportBodyLimit);
    else if (k == "POST /api/dns/rules/bulk" || k == "POST /api/dns/rules/import")
      EXPECT_EQ(r.bodyLimit, kRuleImportBodyLimit) << k;
    else EXPECT_EQ(r.bodyLimit, kDefaultBodyLimit) << k;
  }
}

// Admin changes that write no audit row; every other one names the action of its row.
const std::set<std::string> kUnaudited = {"POST /api/apply", "POST /api/diag/test", "POST /api/threat/refresh",
                                          "PUT /api/dns/client-categories"};

// Admin GETs, the export routes, read and do not change anything, so they are left out here and
// carry no audit action.
bool isAdminChange(const Route& r) { return r.guard == Guard::Admin && r.method != mgmt::http::verb::get; }

// The test cuts both ways: an unaudited admin change or any route that is not an admin change must
// have an empty audit name.
TEST(RouteTable, EveryAdminChangeNamesItsAuditAction) {
  for (const auto& r : Routes()) {
    const std::string k = methodOf(r) + " " + r.pattern;
    if (isAdminChange(r) && !kUnaudited.count(k)) EXPECT_NE(r.audit, "") << k;
    else EXPECT_EQ(r.audit, "") << k;
  }
}

// Gives each test a readonly user's cookie beside the admin session that ServeSignedIn sets up, so
// a guard can be checked under no session, a readonly one and an admin one.
class GuardMatrix : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ServeSignedIn();
    AddUser("viewer", "viewer-pw", "readonly");
    readonly = SignIn("viewer", "viewer-pw");
  }
  std::string readonly;
};

// The router's lookup picks, for every method (HEAD as GET) and path, the first row of the
// table whose method and segments fit, as a walk of the table does; none for other paths.
TEST_F(GuardMatrix, TheLookupPicksTheFirstFittingRowOfTheTable) {
  // The reference lookup: HEAD is treated as GET, {id} becomes "[^/]+" so one segment fits,
  // regex_match must cover the whole path, and the first fitting row wins.
  const auto walk = [](mgmt::http::verb method, const std::string& path) -> const Route* {
    if (method == mgmt::http::verb::head) method = mgmt::http::verb::get;
    for (const auto& r : Routes()) {
      if (r.method != method) continue;
      std::string re = r.pattern;
      if (auto i = re.find("{id}"); i != std::string::npos) re.replace(i, 4, "[^/]+");
      if (std::regex_match(path, std::regex(re))) return &r;
    }
    return nullptr;
  };
  auto* router = dynamic_cast<Router*>(srv->Handler().get());
  ASSERT_NE(router, nullptr);
  struct Ask {
    mgmt::http::verb method;
    std::string path;
    std::string id;  // as decoded, when the path fits the row it was made from
  };
  std::vector<Ask> asks;
  for (const auto& r : Routes()) {
    // Each pattern is asked with a plain id and with "a%2Fb". The raw path still fits "[^/]+", yet
    // the router must hand back the decoded "a/b" as the id.
    for (auto [id, decoded] : {std::pair{"1", "1"}, {"a%2Fb", "a/b"}}) {
      std::string p = r.pattern, want;
      if (auto i = p.find("{id}"); i != std::string::npos) {
        p.replace(i, 4, id);
        want = decoded;
      }
      asks.push_back({r.method, p, want});
      asks.push_back({mgmt::http::verb::head, p, want});
      // A PUT on a path made from another method's row must find whatever row fits, or none,
      // exactly as the walk does.
      asks.push_back({mgmt::http::verb::put, p, want});
      // A trailing slash must not fit any row; its empty id means no id is checked.
      asks.push_back({r.method, p + "/", ""});
    }
  }
  // Near misses: a misspelt path, the bare prefix, the root, an empty path, a page path, a list
  // path with a trailing slash and a doubled leading slash.
  for (const char* p : {"/api/mee", "/api", "/api/", "/", "", "/index.html", "/api/portforwards/", "//api/me"})
    asks.push_back({mgmt::http::verb::get, p, ""});
  for (const auto& a : asks) {
    SCOPED_TRACE(std::string(mgmt::http::to_string(a.method)) + " " + a.path);
    const auto m = router->Find(a.method, a.path);
    const Route* want = walk(a.method, a.path);
    EXPECT_EQ(m ? m->route : nullptr, want);
    // The id is compared only for asks built from an {id} pattern without a trailing slash.
    if (m && !a.id.empty()) {
      EXPECT_EQ(m->id, a.id);
    }
  }
}

TEST_F(GuardMatrix, EveryRouteUnderEverySession) {
  for (const auto& r : Routes()) {
    const std::string m = methodOf(r), path = concrete(r);
    SCOPED_TRACE(m + " " + path);
    // Calls each route with no cookie, and where the guard allows it, with the readonly cookie and
    // then the admin cookie.
    const auto none = Do(m, path);
    // Public routes go without a cookie: a logout with one would end the session.
    const auto ro = r.guard == Guard::Public ? none : As(readonly, m, path);
    switch (r.guard) {
      case Guard::Public:
        EXPECT_NE(none.status, 401);
        EXPECT_NE(none.status, 403);
        EXPECT_NE(none.status, 404);
        break;
      case Guard::Session:
        EXPECT_EQ(none.status, 401);
        EXPECT_EQ(none.body, "{\"error\":\"authentication required\"}\n");
        EXPECT_NE(ro.status, 401);
        EXPECT_NE(ro.status, 403);
        EXPECT_NE(ro.status, 404);
        break;
      case Guard::Admin: {
        EXPECT_EQ(none.status, 401);
        EXPECT_EQ(ro.status, 403);
        EXPECT_EQ(ro.body, "{\"error\":\"readonly role cannot mutate\"}\n");
        const auto ad = As(admin, m, path);
        EXPECT_NE(ad.status, 401);
        EXPECT_NE(ad.status, 403);
        // The router's 404 is plain text; a handler's own (no such row) is a JSON error.
        if (ad.status == 404) {
          EXPECT_EQ(ad.Header("Content-Type"), "application/json") << ad.body;
        }
        break;
      }
    }
  }
}

// Each case is a handler whose hook the fixture leaves unset, and the test pins the exact status
// and body it answers.
TEST_F(GuardMatrix, AbsentHooksAnswerTheirDocumentedReplies) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/dashboard", 200, "{\"note\":\"metrics source not wired\"}\n"},
      {"GET", "/api/metrics", 200, "[]\n"},
      {"GET", "/api/logs/recent", 503, "{\"error\":\"log store unavailable\"}\n"},
      {"GET", "/api/logs/search", 200, "[]\n"},
      {"GET", "/api/logs/export", 503, "{\"error\":\"log source not wired\"}\n"},
      {"POST", "/api/vpn/pairing/open", 503, "{\"error\":\"pairing not wired\"}\n"},
      {"POST", "/api/vpn/pairing/connect", 503, "{\"error\":\"pairing not wired\"}\n"},
      {"GET", "/api/vpn/pairing/status", 200, "{\"pairing\":\"not wired\"}\n"},
      {"POST", "/api/dns/feeds/refresh", 503, "{\"error\":\"feed pipeline not available\"}\n"},
      {"POST", "/api/dns/feeds/12/refresh", 503, "{\"error\":\"feed pipeline not available\"}\n"},
      {"POST", "/api/alerts/test", 503, "{\"error\":\"alerting not available on this box\"}\n"},
      {"PUT", "/api/settings/logs-storage", 503, "{\"error\":\"log store not available\"}\n"},
      {"POST", "/api/diag/test", 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Non-GET requests carry "{}" so that a body check cannot answer before the missing hook does.
    auto r = As(admin, c.method, c.path, c.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// With no hook wired, the refresh still returns feed rows, each of ten members. Once
// WireRefetchFeeds is set, one refresh kicks it once. When RefetchNow is also set, the handler
// waits on RefetchNow instead, so kicks stays 1 and waits becomes 1.
TEST_F(GuardMatrix, ThreatRefreshKicksTheFetcherWhenItCannotWait) {
  auto rows = ParseJSON(As(admin, "POST", "/api/threat/refresh").body);
  ASSERT_TRUE(rows["feeds"].is_array());
  ASSERT_FALSE(rows["feeds"].empty());
  EXPECT_EQ(rows["feeds"][0].size(), 10u);
  int kicks = 0;
  WireRefetchFeeds([&] { ++kicks; });
  EXPECT_EQ(As(admin, "POST", "/api/threat/refresh").status, 200);
  EXPECT_EQ(kicks, 1);
  int waits = 0;
  hooks.Caps.RefetchNow = [&](const Ctx&) { ++waits; };
  Rewire();
  EXPECT_EQ(As(admin, "POST", "/api/threat/refresh").status, 200);
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(waits, 1);
}

TEST_F(GuardMatrix, ThreatRefreshFetchesEveryEnabledFeedEvenWhenNoneIsDue) {
  // One feed on and fetched lately (next time far ahead), the other off.
  st->DB().Exec("UPDATE threat_ip_feed SET enabled=0,next_sync='2999-01-01T00:00:00Z'");
  // Leaves only the lowest-id feed enabled, still scheduled far ahead, so it is not due by its
  // time.
  st->DB().Exec("UPDATE threat_ip_feed SET enabled=1,sync_status='ok' WHERE id=(SELECT MIN(id) FROM threat_ip_feed)");
  const std::string off = "2999-01-01T00:00:00Z";
  // Counts enabled feeds whose next_sync is NULL; a 1 seen from inside the fetcher means the
  // handler cleared the enabled feed's schedule before fetching.
  auto dueNow = [&] {
    return store::AsInt((*st->DB().QueryRow(
        "SELECT COUNT(*) FROM threat_ip_feed WHERE enabled=1 AND next_sync IS NULL"))[0]);
  };
  // What the fetcher finds when it runs, by either wiring.
  std::vector<int64_t> seen;
  WireRefetchFeeds([&] { seen.push_back(dueNow()); });
  EXPECT_EQ(As(admin, "POST", "/api/threat/refresh").status, 200);
  // Puts the enabled feed's schedule back, so the second wiring has to clear it again for seen to
  // read {1, 1}.
  st->DB().Exec("UPDATE threat_ip_feed SET next_sync='2999-01-01T00:00:00Z' WHERE enabled=1");
  hooks.Caps.RefetchNow = [&](const Ctx&) { seen.push_back(dueNow()); };
  Rewire();
  EXPECT_EQ(As(admin, "POST", "/api/threat/refresh").status, 200);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 1}));
  // A switched-off feed keeps its own schedule.
  EXPECT_EQ(store::AsText((*st->DB().QueryRow(
                "SELECT COALESCE(next_sync,'') FROM threat_ip_feed WHERE enabled=0 ORDER BY id LIMIT 1"))[0]),
            off);
}

// Every admin change through every route: one that succeeds writes exactly one audit row, in
// the admin's name with its route's action; a refused one at most that row; the routes without
// an action none.
TEST_F(GuardMatrix, EveryAdminChangeWritesOneAuditRow) {
  // Bodies a change of these routes takes; the rest get an empty object.
  const std::map<std::string, std::string> bodies = {
      {"POST /api/portforwards", R"({"proto":"tcp","wan_port":"8080","lan_host":"10.10.0.20","lan_port":"80"})"},
      {"POST /api/neverblock", R"({"cidr":"10.10.0.0/24","note":"lan"})"},
      {"POST /api/panic", R"({"on":false})"},
      {"PUT /api/ssh", R"({"password_login":true})"},
      {"PUT /api/settings/branding", R"({"product_name":"Edge"})"},
      {"PUT /api/settings/telemetry", R"({"enabled":false})"},
      {"PUT /api/alerts", R"({"rules":[]})"},
      {"POST /api/snapshots", R"({"label":"matrix"})"},
      {"PUT /api/attack", R"({"syn_rate":60})"},
      {"PUT /api/system", R"({"ntp_server":"pool.ntp.org"})"},
  };
  // Counts every audit row, so the difference across one request also catches rows written under
  // any other action.
  auto rows = [&] { return store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM audit_log"))[0]); };
  int succeeded = 0;
  for (const auto& r : Routes()) {
    if (!isAdminChange(r)) continue;
    const std::string m = methodOf(r), k = m + " " + r.pattern;
    SCOPED_TRACE(k);
    const auto body = bodies.count(k) ? bodies.at(k) : "{}";
    const int64_t before = rows();
    const auto reply = As(admin, m, concrete(r), body);
    const int64_t added = rows() - before;
    if (kUnaudited.count(k)) {
      EXPECT_EQ(added, 0) << reply.body;
      continue;
    }
    // A 2xx reply must add exactly one row. A refused change may have recorded one row before
    // failing, but never more than one.
    if (reply.status >= 200 && reply.status < 300) {
      ++succeeded;
      EXPECT_EQ(added, 1) << reply.body;
    } else {
      EXPECT_LE(added, 1) << reply.status << " " << reply.body;
    }
    if (added == 1) {
      auto last = st->DB().QueryRow("SELECT username,action FROM audit_log ORDER BY id DESC LIMIT 1");
      // Each audit row is expected under the user name "root", the name the admin session is
      // recorded as.
      EXPECT_EQ(store::AsText((*last)[0]), "root");
      EXPECT_EQ(store::AsText((*last)[1]), r.audit);
    }
  }
  // The bodies above make changes of several kinds succeed, the generic engine's among them.
  EXPECT_GT(succeeded, 0);
}

}  // namespace
}  // namespace brx::api::testing
