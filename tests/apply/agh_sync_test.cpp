#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>

#include "apply/fixture.h"
#include "common/error.h"
#include "common/json.h"
#include "render/agh.h"

namespace brx::apply::testing {
namespace {

// Records every control call; answers from per-path scripts (200 with "{}" by default).
class FakeAGH : public AGHControl {
 public:
  struct Call {
    std::string method, path, body;
    std::chrono::milliseconds timeout;
  };
  render::AGHAuth ConfigAuth(const Ctx&) override {
    if (failAuth) throw Error("agh credential store: locked");
    return {"brx", "$2a$10$abcdefghijklmnopqrstuv"};
  }
  HTTPReply Request(const Ctx& ctx, std::string_view method, std::string_view path, const std::optional<std::string>& body,
                    std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu);
    calls.push_back({std::string(method), std::string(path), body.value_or("<none>"), timeout});
    if (hangs.count(std::string(path))) {
      // A hung AdGuard Home: no answer before the time-out (each wait cut short at hangCap,
      // so a sync without an overall deadline still ends, only late).
      lk.unlock();
      SleepFor(ctx, std::min<Ctx::Clock::duration>(timeout, hangCap));
      throw Error("context deadline exceeded");
    }
    auto& q = script[std::string(path)];
    if (q.empty()) return {200, "{}"};
    HTTPReply r = q.front();
    if (q.size() > 1) q.pop_front();
    if (r.status < 0) throw Error("dial tcp 127.0.0.1:3000: connection refused");
    return r;
  }
  std::vector<Call> Pushes() {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.path != "/control/filtering/status") out.push_back(c);
    return out;
  }
  const Call* Find(const std::string& path) {
    for (const auto& c : calls)
      if (c.path == path) return &c;
    return nullptr;
  }
  int Probes() {
    int n = 0;
    for (const auto& c : calls) n += c.path == "/control/filtering/status";
    return n;
  }

  std::mutex mu;
  bool failAuth = false;
  std::map<std::string, std::deque<HTTPReply>> script;
  std::set<std::string> hangs;
  std::chrono::milliseconds hangCap{50};
  std::vector<Call> calls;
};

class AGHSyncTest : public ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    fs::MakeDirs(P.AGHDataDir);
    agh = std::make_shared<FakeAGH>();
    ap->AGH = agh;
  }
  std::shared_ptr<FakeAGH> agh;
};

TEST_F(AGHSyncTest, PushesEverythingInOrderAfterReadiness) {
  agh->script["/control/filtering/status"] = {{503, ""}, {-1, ""}, {200, "{}"}};
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(agh->Probes(), 3);
  EXPECT_EQ(agh->calls.front().timeout, std::chrono::seconds(1));
  EXPECT_EQ(agh->calls[1].timeout, std::chrono::seconds(2));
  std::vector<std::string> order;
  for (const auto& c : agh->Pushes()) order.push_back(c.method + " " + c.path);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "POST /control/filtering/set_rules",
                       "PUT /control/blocked_services/update",
                       "PUT /control/safesearch/settings",
                       "POST /control/access/set",
                       "POST /control/safebrowsing/disable",
                       "POST /control/parental/disable",
                       "GET /control/clients",
                   }));
  EXPECT_EQ(agh->Find("/control/filtering/set_rules")->body, R"({"rules":[]})");
  EXPECT_EQ(agh->Find("/control/filtering/set_rules")->timeout, std::chrono::seconds(20));
  EXPECT_EQ(agh->Find("/control/blocked_services/update")->body, R"({"ids":[],"schedule":{"time_zone":"UTC"}})");
  EXPECT_EQ(agh->Find("/control/safesearch/settings")->body,
            R"({"enabled":false,"bing":true,"duckduckgo":true,"google":true,"pixabay":true,"yandex":true,"youtube":true})");
  EXPECT_EQ(agh->Find("/control/access/set")->body,
            R"({"allowed_clients":[],"disallowed_clients":[],"blocked_hosts":[]})");
  EXPECT_EQ(agh->Find("/control/safebrowsing/disable")->body, "null");
  EXPECT_EQ(agh->Find("/control/clients")->timeout, std::chrono::seconds(15));
  EXPECT_TRUE(Logged("agh sync: pushing 0 user_rules, 0 global services"));
  // The rendered file carries the control credential and is kept beside a copy.
  EXPECT_NE(fs::ReadFile(P.AGHConfig)->find("$2a$10$abcdefghijklmnopqrstuv"), std::string::npos);
  EXPECT_EQ(fs::ReadFile(P.AGHConfig), fs::ReadFile(P.AGHConfig + ".brx-rendered"));
}

TEST_F(AGHSyncTest, NotReadySkipsAfterThirtyProbes) {
  agh->script["/control/filtering/status"] = {{503, "starting"}};
  const Result res = ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(agh->Probes(), 30);
  EXPECT_TRUE(agh->Pushes().empty());
  EXPECT_TRUE(Logged("agh sync: control API not ready, skipping (will re-sync next apply)"));
  EXPECT_EQ(res.FailedSteps, (std::vector<StepFailure>{
                                 {"adguardhome", "agh sync: control API not ready, skipping (will re-sync next apply)"}}));
}

// An AdGuard Home that refuses the first probe (not running) or holds it without an answer
// is not waited for: the pass fails its step after that one probe, and the next pass syncs
// once it answers again. Only one this pass has just restarted is given time to start.
TEST_F(AGHSyncTest, AnAdGuardHomeNotAnsweringFailsTheStepAfterOneProbe) {
  ASSERT_TRUE(ap->ApplyInternal(Ctx(), "dns change").FailedSteps.empty());  // settled: no restart next
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"refused", [&] { agh->script["/control/filtering/status"] = {{-1, ""}}; },
       "agh sync: control API not answering (dial tcp 127.0.0.1:3000: connection refused), skipped; retried later"},
      {"silent",
       [&] {
         agh->hangs = {"/control/filtering/status"};
         agh->hangCap = std::chrono::seconds(30);
       },
       "agh sync: control API not answering (no reply within 1s), skipped; retried later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agh->calls.clear();
    c.arrange();
    const Result res = ap->ApplyInternal(Ctx(), "dns change");
    EXPECT_EQ(agh->Probes(), 1);
    EXPECT_EQ(agh->calls.front().timeout, std::chrono::seconds(1));
    EXPECT_TRUE(agh->Pushes().empty());
    EXPECT_EQ(res.FailedSteps, (std::vector<StepFailure>{{"adguardhome", c.error}}));
    EXPECT_EQ(ap->LastFailedSteps(), res.FailedSteps);
    agh->hangs.clear();
    agh->script.clear();
  }
  // Answering again: the next pass syncs and nothing stays failed.
  agh->calls.clear();
  EXPECT_TRUE(ap->ApplyInternal(Ctx(), "dns change").FailedSteps.empty());
  EXPECT_NE(agh->Find("/control/filtering/set_rules"), nullptr);

  // Just restarted (a reconcile restarts it): refusals are waited out while it starts.
  agh->calls.clear();
  agh->script["/control/filtering/status"] = {{-1, ""}, {-1, ""}, {200, "{}"}};
  EXPECT_TRUE(ap->Reconcile(Ctx()).FailedSteps.empty());
  EXPECT_EQ(agh->Probes(), 3);
  EXPECT_NE(agh->Find("/control/filtering/set_rules"), nullptr);
}

// A stopping daemon does not sit out the readiness pauses under the applier's mutex.
TEST_F(AGHSyncTest, CancellationEndsTheReadinessWait) {
  agh->script["/control/filtering/status"] = {{503, "starting"}};
  ap->AGHProbePause = std::chrono::hours(1);
  std::stop_source stop;
  // A stop_source copy shares its state: the fixture's runner keeps the stand-in past this frame.
  runner.On({"systemctl", "reload-or-restart", "AdGuardHome"}, [stop](const exec::Cmd&) mutable {
    stop.request_stop();
    return exec::Result{};
  });
  ap->ApplyInternal(Ctx(stop.get_token()), "reconcile-on-start");
  EXPECT_LE(agh->Probes(), 1);
  EXPECT_TRUE(agh->Pushes().empty());
  EXPECT_TRUE(Logged("agh sync: control API not ready, skipping (will re-sync next apply)"));
}

// A hung AdGuard Home, while probing or while pushing: the sync stops at its one overall
// deadline instead of adding up every request's own, and no request is given more time
// than is left of it.
TEST_F(AGHSyncTest, AHungAdGuardHomeStopsTheSyncAtItsDeadline) {
  const std::vector<std::set<std::string>> cases = {
      {"/control/filtering/status"},
      {"/control/filtering/set_rules", "/control/blocked_services/update", "/control/safesearch/settings",
       "/control/access/set", "/control/safebrowsing/disable", "/control/parental/disable", "/control/clients"},
  };
  ap->AGHSyncBudget = std::chrono::milliseconds(120);
  for (const auto& hung : cases) {
    SCOPED_TRACE(*hung.begin());
    agh->calls.clear();
    logs.clear();
    agh->hangs = hung;
    const Result res = ap->ApplyInternal(Ctx(), "dns change");
    EXPECT_TRUE(Logged("agh sync: stopped after 120ms (overall deadline); the rest is pushed at the next apply"));
    ASSERT_EQ(res.FailedSteps.size(), 1u);
    EXPECT_EQ(res.FailedSteps[0].step, "adguardhome");
    EXPECT_FALSE(Logged("agh sync: control API not ready, skipping (will re-sync next apply)"));
    ASSERT_FALSE(agh->calls.empty());
    for (const auto& c : agh->calls) EXPECT_LE(c.timeout, std::chrono::milliseconds(120)) << c.path;
    // Cut short: the last pushes never went out.
    EXPECT_EQ(agh->Find("/control/clients"), nullptr);
  }
}

TEST_F(AGHSyncTest, FailedPushIsLoggedAndTheNextOneFollows) {
  agh->script["/control/filtering/set_rules"] = {{400, std::string(600, 'x')}};
  agh->script["/control/blocked_services/update"] = {{-1, ""}};
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_TRUE(Logged("agh sync POST /control/filtering/set_rules -> 400: " + std::string(512, 'x')));
  EXPECT_TRUE(Logged("agh sync PUT /control/blocked_services/update: dial tcp 127.0.0.1:3000: connection refused"));
  EXPECT_NE(agh->Find("/control/safesearch/settings"), nullptr);
}

TEST_F(AGHSyncTest, SettingsScopingAndClients) {
  Sql("UPDATE dns_config SET safe_browsing=1, parental=1, safe_search=1 WHERE id=1");
  Sql("INSERT INTO dns_client(id,name,identifier,identifier_type,use_global,safe_search,safe_browsing,parental,enabled) "
      "VALUES(1,'kids','10.30.0.0/24','cidr',0,1,0,1,1)");
  Sql("INSERT INTO dns_client(id,name,identifier,identifier_type,use_global,enabled) VALUES(2,'tv','10.10.0.50','ip',1,1)");
  Sql("INSERT INTO dns_blocked_service(service,client_id,enabled) VALUES('tiktok',NULL,1)");
  Sql("INSERT INTO dns_blocked_service(service,client_id,enabled) VALUES('youtube',1,1)");
  SetLan("192.168.1.1");
  Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,dns_client_id,dns_deny,enabled) VALUES(1,'192.168.1.1',24,1,NULL,0,1)");
  Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,dns_client_id,dns_deny,enabled) VALUES(2,'10.30.0.1',24,0,1,0,1)");
  Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,dns_client_id,dns_deny,enabled) VALUES(3,'10.66.0.1',24,0,NULL,1,1)");
  agh->script["/control/clients"] = {{200, R"({"clients":[{"name":"tv"},{"name":"printer"}]})"}};
  ap->ApplyInternal(Ctx(), "dns change");

  EXPECT_EQ(agh->Find("/control/blocked_services/update")->body, R"({"ids":["tiktok"],"schedule":{"time_zone":"UTC"}})");
  EXPECT_NE(agh->Find("/control/safebrowsing/enable"), nullptr);
  EXPECT_NE(agh->Find("/control/parental/enable"), nullptr);
  auto access = ParseJSON(agh->Find("/control/access/set")->body);
  ASSERT_FALSE(access["allowed_clients"].empty());
  EXPECT_EQ(access["allowed_clients"][0], "127.0.0.1");

  auto add = agh->Find("/control/clients/add");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->body,
            R"({"name":"kids","ids":["10.30.0.0/24"],"use_global_settings":false,"filtering_enabled":true,)"
            R"("safebrowsing_enabled":false,"parental_enabled":true,"safe_search":{"enabled":true,"bing":true,)"
            R"("duckduckgo":true,"google":true,"youtube":true},"use_global_blocked_services":false,)"
            R"("blocked_services":["youtube"]})");
  auto upd = agh->Find("/control/clients/update");
  ASSERT_NE(upd, nullptr);
  EXPECT_EQ(ParseJSON(upd->body)["name"], "tv");
  EXPECT_EQ(ParseJSON(upd->body)["data"]["blocked_services"], Json::array());
  auto del = agh->Find("/control/clients/delete");
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->body, R"({"name":"printer"})");
  EXPECT_GT(del - agh->calls.data(), upd - agh->calls.data());
}

// The pass reads the rules from the store as it writes the push and its snapshot: both are
// the ones the whole intent in memory gives (every match type and kind, a disabled rule,
// rules of a client with an identifier, of one with none and of an unknown one, a "$" inside
// and after a regex, a control character, the hybrid blocks).
TEST_F(AGHSyncTest, TheRulesReadFromTheStoreGiveThePushAndSnapshotOfTheWholeIntent) {
  Sql("INSERT INTO dns_client(id,name,identifier,identifier_type,use_global,enabled) VALUES(1,'kids','10.30.0.7','ip',1,1)");
  Sql("INSERT INTO dns_client(id,name,identifier,identifier_type,use_global,enabled) VALUES(2,'blank','','ip',1,1)");
  Sql("INSERT INTO dns_rule(kind,match_type,pattern,client_id,enabled,hits,note,created_utc) VALUES"
      "('block','exact','ads.example',NULL,1,0,NULL,'2026-01-01T00:00:00Z'),"
      "('allow','exact','ok.example',NULL,1,4,'kept','2026-01-01T00:00:01Z'),"
      "('block','wildcard','*.track.example',1,1,0,NULL,'2026-01-01T00:00:02Z'),"
      "('allow','adblock','||cdn.example^',1,1,0,NULL,'2026-01-01T00:00:03Z'),"
      "('block','regex','/^ad[0-9]+$/',1,1,0,NULL,'2026-01-01T00:00:04Z'),"
      "('block','regex','^x$/$important',NULL,1,0,NULL,'2026-01-01T00:00:05Z'),"
      "('block','adblock','||opt.example^$important',1,1,0,NULL,'2026-01-01T00:00:06Z'),"
      "('block','exact','off.example',NULL,0,0,NULL,'2026-01-01T00:00:07Z'),"
      "('block','exact','blank.example',2,1,0,NULL,'2026-01-01T00:00:08Z'),"
      "('block','exact','gone.example',9,1,0,NULL,'2026-01-01T00:00:09Z'),"
      "('block','exact',' spaced.example ',NULL,1,0,NULL,'2026-01-01T00:00:10Z'),"
      "('block','exact','ctl' || char(9) || '.example',NULL,1,0,NULL,'2026-01-01T00:00:11Z')");
  Sql("INSERT INTO schema_meta(key,value) VALUES('dns_hybrid_blocks','hyb.example\nalso.example')");
  ap->ApplyInternal(Ctx(), "dns change");

  const store::Intent whole = st->LoadIntent(Ctx());
  ASSERT_EQ(whole.DNSRules.size(), 12u);
  const std::vector<std::string> lines = render::AGHUserRules(whole);
  ASSERT_EQ(lines.size(), 10u);
  const auto* push = agh->Find("/control/filtering/set_rules");
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->body, MarshalJSON(Json{{"rules", lines}}));
  EXPECT_TRUE(Logged("agh sync: pushing 10 user_rules, 0 global services"));
  EXPECT_EQ(Text("SELECT intent_json FROM config_snapshot ORDER BY id DESC LIMIT 1"), whole.JSON());
}

TEST_F(AGHSyncTest, ReloadOnlyWhenChangedOrReconciling) {
  ap->ApplyInternal(Ctx(), "dns change");
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(Count("systemctl reload-or-restart AdGuardHome"), 1);
  ap->Reconcile(Ctx());
  EXPECT_EQ(Count("systemctl reload-or-restart AdGuardHome"), 2);
  int syncs = 0;
  for (const auto& c : agh->calls) syncs += c.path == "/control/filtering/set_rules";
  EXPECT_EQ(syncs, 3);  // the sync runs on every pass
}

TEST_F(AGHSyncTest, NoCredentialNoFile) {
  agh->failAuth = true;
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_FALSE(fs::Exists(P.AGHConfig));
  EXPECT_TRUE(Logged("agh credential: agh credential store: locked"));
  EXPECT_TRUE(agh->calls.empty());
}

}  // namespace
}  // namespace brx::apply::testing
