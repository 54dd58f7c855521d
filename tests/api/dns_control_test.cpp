// DNS control and block-page endpoints over real HTTP against the API server on loopback,
// with the shared AdGuard Home fake (checking the control account) and a real forwarder object
// wired to the pause and configuration hooks the way the daemon wires them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "agh_fixture.h"
#include "api/capacity_guard.h"
#include "dnsfilter/config.h"
#include "dnsfilter/server.h"
#include "workers/dnsfeeds.h"

namespace brx::api::testing {
namespace {

using ::testing::HasSubstr;

// Runs the DNS endpoints against the AdGuard Home fake and a live forwarder; the hooks set in
// SetUp are the only link between the API and that forwarder, so what a test sees on the forwarder
// is what the handlers asked of it through them.
class DNSControl : public AGHApiFixture {
 protected:
  // Order matters: the fake's answers and the hooks are set before Rewire, and Rewire comes before
  // Serve, so the served API already holds these hooks; tests that change a hook later call Rewire
  // again.
  void SetUp() override {
    AGHApiFixture::SetUp();
    // Default success answers, so every call the handlers make succeeds unless a test registers a
    // failing answer for the same method and path.
    agh->Answer("GET", "/control/status", 200, "{}");
    agh->Answer("POST", "/control/protection", 200, "{}");
    agh->Answer("POST", "/control/dns_config", 200, "{}");
    fwd = std::make_unique<dnsfilter::Server>(nullptr, nullptr, [](std::string_view) {});
    // A time pauses the forwarder until then; an empty optional resumes it, which is how resume
    // reaches the forwarder.
    hooks.DNSControl.PauseFilter = [this](std::optional<std::chrono::system_clock::time_point> until) {
      until ? fwd->PauseUntil(*until) : fwd->Resume();
    };
    // Protection state is read from the forwarder itself, so a paused forwarder reports no
    // blocking even when AdGuard Home says otherwise.
    hooks.DNSControl.FilterBlocking = [this] { return fwd->Blocking(); };
    // Reloads the stored intent and pushes its block response, block address and upstream into the
    // forwarder; filterPushes counts each push so a test can prove a failed change pushed nothing.
    WireApplyFilterConfig([this] {
      auto in = st->LoadIntent(Ctx());
      auto fs = dnsfilter::FilterSettingsFor(
          dnsfilter::DNSSettings{in.DNSConfig.BlockResponse, in.DNSConfig.CustomBlockIP, in.DNSConfig.UpstreamURL});
      fwd->SetConfig(fs.nxdomain, fs.address, fs.upstream);
      ++filterPushes;
    });
    hooks.Caps.KickScheduler = [this] { ++schedulerKicks; };
    // Health comes from the forwarder's live upstream state, stamped with a fixed time so replies
    // compare exactly.
    hooks.Caps.Upstream = [this]() -> std::optional<UpstreamHealth> {
      const auto s = fwd->UpstreamState();
      return UpstreamHealth{s.upstream, s.encrypted, s.state, s.error, "2026-12-18T00:00:00Z"};
    };
    Rewire();
    Serve();
    AddUser("root", "pw-root-1234");
    cookie = SignIn("root", "pw-root-1234");
  }
  HttpReply Admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return As(cookie, method, target, body);
  }
  std::string meta(const std::string& key) { return st->GetMeta(key).value_or("<none>"); }

  std::unique_ptr<dnsfilter::Server> fwd;
  std::string cookie;
  int filterPushes = 0, schedulerKicks = 0;
};

// Ten minutes become a duration of 10 × 60 × 1000 = 600000 ms in the protection call.
TEST_F(DNSControl, PauseAndResumeReachAdGuardHomeAndTheForwarder) {
  agh->Answer("GET", "/control/status", 200, R"({"protection_enabled":true,"protection_disabled_duration":0})");
  auto r = Admin("POST", "/api/dns/pause", R"({"minutes":10})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["paused"], true);
  EXPECT_EQ(j["minutes"], 10);
  EXPECT_EQ(j["until"], meta("protection_paused_until"));
  auto sent = agh->Requests();
  // Exactly one call reaches AdGuard Home: the pause itself, with no status query before it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/control/protection");
  EXPECT_EQ(ParseJSON(sent[0].body), ParseJSON(R"({"enabled":false,"duration":600000})"));
  EXPECT_FALSE(fwd->Blocking());
  // Even while AdGuard Home claims protection, a paused forwarder means no feed blocking.
  auto p = ParseJSON(Admin("GET", "/api/dns/protection").body);
  EXPECT_EQ(p["protection_enabled"], false);
  EXPECT_EQ(p["paused_until"], j["until"]);

  // Resume must both re-enable AdGuard Home protection and make the forwarder block again.
  r = Admin("POST", "/api/dns/resume");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fwd->Blocking());
  EXPECT_EQ(meta("protection_paused_until"), "");
  EXPECT_EQ(ParseJSON(agh->Requests().back().body), ParseJSON(R"({"enabled":true})"));
  p = ParseJSON(Admin("GET", "/api/dns/protection").body);
  EXPECT_EQ(p["protection_enabled"], true);
  EXPECT_EQ(p["paused_until"], "");
}

TEST_F(DNSControl, PauseClampsAndAFailedCallChangesNothing) {
  // An empty body and a negative count both fall back to 300000 ms (five minutes); 99999 minutes
  // is capped at 86400000 ms (24 hours).
  for (auto [body, ms] : std::vector<std::pair<std::string, int64_t>>{
           {"", 300000}, {R"({"minutes":-3})", 300000}, {R"({"minutes":99999})", 86400000}}) {
    ASSERT_EQ(Admin("POST", "/api/dns/pause", body).status, 200) << body;
    EXPECT_EQ(ParseJSON(agh->Requests().back().body)["duration"], ms) << body;
  }
  // Resumes first so the failing pause below starts from an unpaused box.
  Admin("POST", "/api/dns/resume");
  agh->Answer("POST", "/control/protection", 400, "bad");
  auto r = Admin("POST", "/api/dns/pause", R"({"minutes":10})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ParseJSON(r.body)["error"], "pause failed: agh /control/protection: 400 Bad Request");
  // The failed pause reached neither the forwarder nor the stored pause time.
  EXPECT_TRUE(fwd->Blocking());
  EXPECT_EQ(meta("protection_paused_until"), "");
  // A failing status read surfaces as 502 carrying the fake's HTTP status.
  agh->Answer("GET", "/control/status", 404, "");
  r = Admin("GET", "/api/dns/protection");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ParseJSON(r.body)["error"], "agh /control/status: http 404");
}

TEST_F(DNSControl, UpstreamGoesToTheForwarderWhileAdGuardHomeKeepsTheForwarder) {
  struct Case {
    std::string body;
    int status;
    std::string stored;  // what the forwarder then uses
  } cases[] = {
      {R"({"mode":"cloudflare","url":"ignored"})", 200, "tls://1.1.1.1:853#cloudflare-dns.com"},
      {R"({"mode":"custom","url":" tls://192.0.2.53#DNS.example "})", 200, "tls://192.0.2.53:853#dns.example"},
      {R"({"mode":"custom","url":"tls://dns.example"})", 400, ""},
      {R"({"mode":"custom","url":"quic://192.0.2.53"})", 400, ""},
      {R"({"Mode":"custom","URL":"[2001:db8::53]:5353"})", 200, "[2001:db8::53]:5353"},
      {R"({"mode":"custom","url":"2001:db8::53"})", 200, "[2001:db8::53]:53"},
      {R"({"mode":"custom","url":"192.0.2.53"})", 200, "192.0.2.53:53"},
      {R"({"mode":"custom","url":"https://dns.example/dns-query"})", 400, ""},
      {R"({"mode":"custom","url":"127.0.0.1:5356"})", 400, ""},
      {R"({"mode":"custom","url":"[::ffff:127.0.0.1]:5356"})", 400, ""},
      {R"({"mode":"custom","url":"dns.example:53"})", 400, ""},
      {R"({"mode":"custom"})", 400, ""},
      {"[1,2", 400, ""},
  };
  // Tracks the upstream the forwarder should still hold; a refused case must leave it unchanged.
  std::string last = std::string(dnsfilter::kDefaultUpstream);
  for (const auto& c : cases) {
    // Counts the fake's requests first, so a refusal can be shown to have sent AdGuard Home
    // nothing.
    const auto before = agh->Requests().size();
    auto r = Admin("PUT", "/api/dns/upstream", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(agh->Requests().size(), before) << c.body;
      EXPECT_EQ(fwd->Conf().upstream, last) << c.body;
      continue;
    }
    last = c.stored;
    EXPECT_EQ(ParseJSON(r.body)["url"], c.stored);
    EXPECT_EQ(meta("dns_upstream_url"), c.stored);
    EXPECT_EQ(fwd->Conf().upstream, c.stored) << c.body;
    // Whatever upstream is chosen, AdGuard Home is always pointed at the local forwarder with the
    // same bootstrap, so only the forwarder's upstream changes.
    EXPECT_EQ(ParseJSON(agh->Requests().back().body),
              ParseJSON(R"({"upstream_dns":["127.0.0.1:5356"],"bootstrap_dns":["127.0.0.1:5353"]})"));
  }
  auto g = ParseJSON(Admin("GET", "/api/dns/upstream").body);
  EXPECT_EQ(g["url"], last);
  EXPECT_EQ(g["mode"], "custom");
  EXPECT_EQ(g["presets"]["recursive"], "127.0.0.1:5353");
  EXPECT_EQ(g["presets"]["quad9"], "tls://9.9.9.9:853#dns.quad9.net");
  EXPECT_EQ(g["status"], ParseJSON(R"({"transport":"plain","upstream":"192.0.2.53:53"})"));

  // Refusals name the forms the box takes, and the scheme it does not.
  auto https = Admin("PUT", "/api/dns/upstream", R"({"mode":"custom","url":"https://dns.example/dns-query"})");
  EXPECT_EQ(ParseJSON(https.body)["error"],
            "upstream must be plain DNS as host:port (IPv6 in brackets) or DNS over TLS as "
            "tls://address[:port][#name]; https:// is not a scheme the box speaks");

  // An encrypted upstream reports how reaching it goes; this forwarder has not tried yet.
  ASSERT_EQ(Admin("PUT", "/api/dns/upstream", R"({"mode":"quad9"})").status, 200);
  g = ParseJSON(Admin("GET", "/api/dns/upstream").body);
  EXPECT_EQ(g["status"]["transport"], "tls");
  EXPECT_EQ(g["status"]["upstream"], "tls://9.9.9.9:853#dns.quad9.net");
  EXPECT_EQ(g["status"]["state"], "connecting");
  last = "tls://9.9.9.9:853#dns.quad9.net";

  // When AdGuard Home refuses its config the reply is 502 and the stored upstream stays the quad9
  // value set just before.
  agh->Answer("POST", "/control/dns_config", 500, "");
  auto r = Admin("PUT", "/api/dns/upstream", R"({"mode":"quad9"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_THAT(ParseJSON(r.body)["error"].get<std::string>(),
              HasSubstr("upstream apply failed: agh /control/dns_config: 500"));
  EXPECT_EQ(meta("dns_upstream_url"), last);
}

TEST_F(DNSControl, SchedulesAreStoredSortedAndKickTheWorker) {
  EXPECT_EQ(Admin("GET", "/api/dns/schedules").body, "[]");
  // Each schedule object is stored with its keys sorted (end, feed_id, start), and one accepted
  // PUT kicks the scheduler exactly once.
  auto r = Admin("PUT", "/api/dns/schedules", R"([{"start":"08:00","feed_id":12,"end":"16:00"},{"category":"ads"}])");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body), ParseJSON(R"({"ok":true,"count":2})"));
  EXPECT_EQ(schedulerKicks, 1);
  const std::string want = R"([{"end":"16:00","feed_id":12,"start":"08:00"},{"category":"ads"}])";
  EXPECT_EQ(meta("dns_schedules"), want);
  auto g = Admin("GET", "/api/dns/schedules");
  EXPECT_EQ(g.body, want);
  EXPECT_EQ(g.Header("Content-Type"), "application/json");
  // Objects, numbers, plain words, an empty body and an array of non-objects are all refused with
  // one sentence, and none of them stores or kicks.
  for (const char* bad : {R"({"feed_id":1})", "3", "nope", "", "[1]"}) {
    auto b = Admin("PUT", "/api/dns/schedules", bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(ParseJSON(b.body)["error"], "expected a JSON array of schedules");
  }
  EXPECT_EQ(meta("dns_schedules"), want);
  EXPECT_EQ(schedulerKicks, 1);
}

TEST_F(DNSControl, BlockPageNeedsALanAddress) {
  // With no LAN address stored the block page cannot be enabled; 422 comes before anything is
  // saved.
  auto r = Admin("PUT", "/api/settings/block-page", R"({"enabled":true,"preset":" policy "})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(ParseJSON(r.body)["error"], "set a LAN address first \u2014 the block page is served on the LAN interface");
  auto g = ParseJSON(Admin("GET", "/api/settings/block-page").body);
  EXPECT_EQ(g["enabled"], false);
  EXPECT_EQ(g["lan_ip"], "");
  EXPECT_EQ(g["presets"].size(), 3u);
  // Refused whole: neither the preset nor an audit row was stored.
  EXPECT_EQ(meta("block_page_preset"), "<none>");
  EXPECT_FALSE(st->DB().QueryRow("SELECT 1 FROM audit_log WHERE action='settings.block_page'"));
}

// A DNS change the box cannot carry goes through the one apply gate: the reply is its
// operator sentence, and the change is taken back with its audit row.
TEST_F(DNSControl, AProfileWhoseApplyFailsIsTakenBackWithTheGatesSentence) {
  // An existing client named desk with use_global 1 and the other flags 0; the profile call must
  // fail both for a new identifier and for desk's.
  st->DB().Exec("INSERT INTO dns_client(name,identifier,identifier_type) VALUES('desk','192.168.1.7','ip')");
  FailApplies();
  for (const char* identifier : {"192.168.1.50", "192.168.1.7"}) {
    SCOPED_TRACE(identifier);
    auto r = Admin("POST", "/api/dns/profile", fmt::format(R"({{"identifier":"{}","preset":"kids"}})", identifier));
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(ParseJSON(r.body)["error"].get<std::string>().rfind(
                  "The change did not apply \u2014 the resulting firewall ruleset", 0),
              0u)
        << r.body;
  }
  // "desk=100" is desk with use_global 1, safe_search 0 and parental 0: no new client, and desk
  // unchanged.
  EXPECT_EQ(
      store::AsText(st->DB()
                        .QueryRow("SELECT group_concat(name||'='||use_global||safe_search||parental) FROM dns_client")
                        ->at(0)),
      "desk=100");
  EXPECT_FALSE(st->DB().QueryRow("SELECT 1 FROM dns_blocked_service"));
  EXPECT_EQ(store::AsInt(st->DB().QueryRow("SELECT COUNT(*) FROM audit_log WHERE action='dns.profile'")->at(0)), 0);
}

TEST_F(DNSControl, BlockPageOnAndOffAndAFailedApplyRestoresBoth) {
  // A LAN address makes the block page possible; the preset is trimmed and the forwarder's block
  // address becomes that LAN address.
  st->DB().Exec("INSERT OR REPLACE INTO lan_iface (id,address,prefix) VALUES (1,'192.168.1.1',24)");
  auto r = Admin("PUT", "/api/settings/block-page", R"({"enabled":true,"preset":" policy ","text":"hi"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["preset"], "policy");
  EXPECT_EQ(j["lan_ip"], "192.168.1.1");
  EXPECT_EQ(fwd->Conf().block_ipv4, (std::array<uint8_t, 4>{192, 168, 1, 1}));
  // Records the push count so the failed switch-off below can be shown to push no new config.
  const int pushes = filterPushes;

  // Switching off with an apply that fails: the page stays on and so does custom_ip.
  FailApplies();
  r = Admin("PUT", "/api/settings/block-page", R"({"enabled":false,"preset":"blocked"})");
  EXPECT_EQ(r.status, 422) << r.body;
  // Both the meta values and dns_config's custom_ip response with its address survive the failed
  // apply.
  EXPECT_EQ(meta("block_page_enabled"), "1");
  EXPECT_EQ(meta("block_page_preset"), "policy");
  auto row = st->DB().QueryRow("SELECT block_response, COALESCE(custom_block_ip,'') FROM dns_config WHERE id=1");
  EXPECT_EQ(store::AsText((*row)[0]), "custom_ip");
  EXPECT_EQ(store::AsText((*row)[1]), "192.168.1.1");
  EXPECT_EQ(filterPushes, pushes);
}

TEST_F(DNSControl, RefreshWithoutPipelineAndBadId) {
  // Without a refresh hook the endpoint answers 503.
  EXPECT_EQ(Admin("POST", "/api/dns/feeds/refresh").status, 503);
  int64_t asked = 0;
  hooks.Caps.RefreshDNSFeed = [&](const Ctx&, int64_t id) { asked = id; };
  Rewire();
  // A non-numeric id is refused before the hook is called; a numeric one is passed to it as a
  // number.
  EXPECT_EQ(ParseJSON(Admin("POST", "/api/dns/feeds/abc/refresh").body)["error"], "bad id");
  auto r = Admin("POST", "/api/dns/feeds/999/refresh");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(asked, 999);
  auto j = ParseJSON(r.body);
  EXPECT_TRUE(j["feeds"].is_array());
  EXPECT_EQ(j["active_domains"], "");
}

// The real feed worker on a box without AdGuard Home's directory: a refresh answers 502 with
// the reason, as the other missing dependencies do.
TEST_F(DNSControl, RefreshWithoutAdGuardHomesDirectoryIsABadGateway) {
  // The filter directory's parent does not exist, so each refresh fails creating it.
  workers::DNSFeeds feeds(*st, tmp.File("no-agh/filters"), nullptr);
  hooks.Caps.RefreshDNSFeeds = [&](const Ctx& c) { feeds.RefreshAll(c); };
  hooks.Caps.RefreshDNSFeed = [&](const Ctx& c, int64_t id) { feeds.RefreshFeed(c, id); };
  Rewire();
  for (const char* target : {"/api/dns/feeds/refresh", "/api/dns/feeds/1/refresh"}) {
    auto r = Admin("POST", target);
    EXPECT_EQ(r.status, 502) << target << " " << r.body;
    // The console shows this text as it is: the whole reason, and nothing else in the reply.
    EXPECT_EQ(r.body, MarshalJSON(Json{{"error", "filter directory: mkdir " + tmp.File("no-agh/filters") +
                                                     ": No such file or directory"}}) +
                          "\n");
  }
  // The hook lambdas hold a reference to the local feeds worker; clearing them and rewiring before
  // it goes out of scope keeps the server from holding a reference to a destroyed object.
  hooks.Caps.RefreshDNSFeeds = nullptr;
  hooks.Caps.RefreshDNSFeed = nullptr;
  Rewire();
}

TEST_F(DNSControl, CategoryPresetTouchesCatalogFeedsAndAsksTheGuard) {
  st->DB().Exec("DELETE FROM dns_feed");
  // Feeds 1 and 2 are catalog feeds and 3 is the operator's own, all enabled in the ads category.
  for (auto [id, catalog] : std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 1}, {3, 0}})
    st->DB().Exec(
        "INSERT INTO dns_feed (id,name,category,url,is_catalog,enabled) VALUES (?,?,'ads','https://x.invalid/',?,?)",
        {id, "f" + std::to_string(id), catalog, int64_t{1}});
  auto enabledOf = [&](int64_t id) {
    return store::AsInt((*st->DB().QueryRow("SELECT enabled FROM dns_feed WHERE id=?", {id}))[0]);
  };
  // A null parental is stored as 0, while safe_search 1 is stored as given.
  auto r = Admin("POST", "/api/dns/preset", R"({"categories":["ads"],"enabled":0,"safe_search":1,"parental":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(enabledOf(1), 0);
  EXPECT_EQ(enabledOf(2), 0);
  EXPECT_EQ(enabledOf(3), 1);  // the operator's own feed stays
  auto cfg = st->DB().QueryRow("SELECT safe_search, parental FROM dns_config WHERE id=1");
  EXPECT_EQ(store::AsInt((*cfg)[0]), 1);
  EXPECT_EQ(store::AsInt((*cfg)[1]), 0);

  // A box already past its ceiling refuses switching anything on, and nothing changes.
  st->SetMeta("dns_active_domains", "999999999999");
  r = Admin("POST", "/api/dns/preset", R"({"categories":["ads"],"enabled":1})");
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(ParseJSON(r.body)["error"].get<std::string>(), HasSubstr("This selection needs ~1,000,000,"));
  EXPECT_EQ(enabledOf(1), 0);
  // An empty category list is refused outright.
  EXPECT_EQ(Admin("POST", "/api/dns/preset", R"({"categories":[]})").status, 400);
}

TEST_F(DNSControl, ProfileMakesOrUpdatesTheClientWithItsServices) {
  // A new client is named from the preset and identifier, typed ip, with safe search and parental
  // on and seven blocked services.
  auto r = Admin("POST", "/api/dns/profile", R"({"identifier":"192.168.1.50","preset":"kids"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  const int64_t id = j["client_id"].get<int64_t>();
  EXPECT_GT(id, 0);
  auto row =
      st->DB().QueryRow("SELECT name,identifier_type,use_global,safe_search,parental FROM dns_client WHERE id=?", {id});
  EXPECT_EQ(store::AsText((*row)[0]), "kids-192.168.1.50");
  EXPECT_EQ(store::AsText((*row)[1]), "ip");
  EXPECT_EQ(store::AsInt((*row)[3]), 1);
  EXPECT_EQ(store::AsInt((*row)[4]), 1);
  auto services = [&] {
    return store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM dns_blocked_service WHERE client_id=?", {id}))[0]);
  };
  EXPECT_EQ(services(), 7);
  // Member names match in any case; the same identifier updates the same client and replaces its
  // services, seven becoming two.
  r = Admin("POST", "/api/dns/profile", R"({"Identifier":"192.168.1.50","PRESET":"guest","name":"tablet"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body)["client_id"], id);
  EXPECT_EQ(services(), 2);
  EXPECT_EQ(ParseJSON(Admin("POST", "/api/dns/profile", R"({"identifier":"10.0.0.1","preset":"x"})").body)["error"],
            "unknown preset (kids|guest|standard)");
  // An identifier type other than the ones the endpoint takes is refused with 400.
  EXPECT_EQ(
      Admin("POST", "/api/dns/profile", R"({"identifier":"10.0.0.1","preset":"kids","IdentifierType":"dns"})").status,
      400);
}

// Groups digits in threes from the right and keeps the minus sign before the first group.
TEST(DNSControlHelpers, Commafy) {
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0"}, {999, "999"}, {1000, "1,000"}, {1200000, "1,200,000"}, {-1234, "-1,234"}})
    EXPECT_EQ(commafy(n), want);
}

}  // namespace
}  // namespace brx::api::testing
