// The operation endpoints over real HTTP against the API server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "common/timefmt.h"
#include "signed_in.h"
#include "support/eventually.h"

namespace brx::api::testing {
namespace {

using ::testing::HasSubstr;

class Operations : public SignedInApi {
 protected:
  void ConfirmMinutes(int64_t m) { st->DB().Exec("UPDATE system_settings SET commit_confirm_minutes=? WHERE id=1", {m}); }
  void FailNftCheck() {
    exec::Result fail;
    fail.status = 1;
    fail.err = "Error: syntax error\n";
    runner.On({"nft", "-c"}, fail);
  }
  std::vector<std::string> Audit(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& r : st->DB().Query("SELECT detail FROM audit_log WHERE action=? ORDER BY id", {action}))
      out.push_back(store::AsText(r[0]));
    return out;
  }
  int64_t Snapshots() { return Int("SELECT COUNT(*) FROM config_snapshot"); }
};

TEST_F(Operations, ApplyArmsConfirmAndConfirmEndsIt) {
  ConfirmMinutes(5);
  auto r = Admin("POST", "/api/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["confirmed"], false);
  const int64_t snap = j["snapshot"].get<int64_t>();
  EXPECT_GT(snap, 0);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(LastReason(), "manual apply via API");
  EXPECT_TRUE(Audit("apply").empty());

  // Any signed-in user may ask; only an admin may confirm.
  r = As(viewer, "GET", "/api/pending-confirm");
  ASSERT_EQ(r.status, 200);
  const auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {snap}));
  EXPECT_EQ(r.body, "{\"pending\":true,\"snapshot\":" + std::to_string(snap) + ",\"expires_utc\":\"" +
                        FormatRFC3339(created + std::chrono::minutes(5)) + "\",\"reason\":\"manual apply via API\"}\n");
  EXPECT_EQ(As(viewer, "POST", "/api/confirm").status, 403);

  r = Admin("POST", "/api/confirm");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"confirmed\":true}\n");
  EXPECT_EQ(Int("SELECT confirmed FROM config_snapshot WHERE id=?", {snap}), 1);
  EXPECT_EQ(Admin("GET", "/api/pending-confirm").body, "{\"pending\":false,\"snapshot\":0}\n");
  EXPECT_EQ(Admin("POST", "/api/confirm").body, "{\"confirmed\":false}\n");
  EXPECT_THAT(Audit("commit.confirm"), ::testing::ElementsAre("{\"had_pending\":true}", "{\"had_pending\":false}"));
}

TEST_F(Operations, ApplyWithoutWindowIsConfirmedAndAFailureIsA500) {
  ConfirmMinutes(0);
  auto r = Admin("POST", "/api/apply");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ParseJSON(r.body)["confirmed"], true);
  EXPECT_EQ(As(viewer, "POST", "/api/apply").status, 403);

  FailNftCheck();
  const int64_t before = Snapshots();
  r = Admin("POST", "/api/apply");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(ParseJSON(r.body)["error"].get<std::string>(), HasSubstr("nft validate failed"));
  EXPECT_EQ(Snapshots(), before);
}

TEST_F(Operations, RollbackRestoresTheSnapshotAndApplies) {
  ConfirmMinutes(0);
  ASSERT_EQ(Admin("POST", "/api/apply").status, 200);
  const int64_t first = Int("SELECT MAX(id) FROM config_snapshot");
  st->DB().Exec("INSERT INTO wan_ip (id,address,prefix,is_primary) VALUES (1,'198.51.100.2',29,1)");
  st->DB().Exec("INSERT INTO port_forward (wan_ip_id,proto,wan_port,lan_host,lan_port) VALUES (1,'tcp','8080','10.10.0.5','80')");
  ASSERT_EQ(Admin("POST", "/api/apply").status, 200);
  ASSERT_EQ(Int("SELECT COUNT(*) FROM port_forward"), 1);

  auto r = Admin("POST", "/api/rollback/" + std::to_string(first));
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = ParseJSON(r.body);
  EXPECT_EQ(j["restored_from"], first);
  EXPECT_EQ(j["version"], 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM port_forward"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM wan_ip"), 0);
  EXPECT_EQ(LastReason(), "rollback");
  EXPECT_EQ(Audit("config.rollback").back(), "{\"snapshot\":" + std::to_string(first) + "}");
}

TEST_F(Operations, RollbackRefusals) {
  struct Case {
    std::string id;
    std::string error;
  };
  st->DB().Exec(
      "INSERT INTO config_snapshot (id,created_utc,label,intent_json,kind,confirmed,schema_version) "
      "VALUES (50,'2026-01-01T00:00:00Z','old','{}','apply',1,1)");
  const std::vector<Case> cases = {
      {"abc", "sql: no rows in result set"},
      {"99999", "sql: no rows in result set"},
      {"50", "refusing rollback: snapshot 50 was taken under schema v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = Admin("POST", "/api/rollback/" + c.id);
    EXPECT_EQ(r.status, 500);
    EXPECT_THAT(ParseJSON(r.body)["error"].get<std::string>(), HasSubstr(c.error));
    // A refused rollback changed nothing, so it leaves no audit row.
    EXPECT_TRUE(Audit("config.rollback").empty());
  }
  EXPECT_EQ(As(viewer, "POST", "/api/rollback/50").status, 403);
}

TEST_F(Operations, PanicTakesOnlyAnExplicitBoolean) {
  ConfirmMinutes(0);
  auto r = Admin("POST", "/api/panic", R"({"on":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"panic\":true}\n");
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 1);
  EXPECT_EQ(LastReason(), "panic switch");

  // Nothing short of {"on": false} switches it off.
  const int64_t snaps = Snapshots();
  for (const std::string body : {"", "not json", "{}", R"({"on":"false"})", R"({"on":0})", R"({"on":null})", "[false]"}) {
    SCOPED_TRACE(body);
    r = Admin("POST", "/api/panic", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 1);
  }
  EXPECT_EQ(Snapshots(), snaps);
  EXPECT_EQ(Audit("panic.set").size(), 1u);

  r = Admin("POST", "/api/panic", R"({"on":false})");
  EXPECT_EQ(r.body, "{\"panic\":false}\n");
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 0);
  EXPECT_THAT(Audit("panic.set"), ::testing::ElementsAre("{\"on\":true}", "{\"on\":false}"));

  // A switch the box cannot carry is answered as every refused change: the readable
  // sentence, the switch written back, and no row for it.
  auto checks = std::make_shared<std::atomic<int>>(0);
  runner.On({"nft", "-c"}, [checks](const exec::Cmd&) {
    exec::Result res;
    if (++*checks == 1) {  // the switch's own apply; the gate's re-apply passes
      res.status = 1;
      res.err = "Error: syntax error\n";
    }
    return res;
  });
  r = Admin("POST", "/api/panic", R"({"on":true})");
  EXPECT_EQ(r.status, 422);
  EXPECT_THAT(r.body, HasSubstr("The change did not apply"));
  EXPECT_THAT(r.body, HasSubstr("nothing changed"));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("nft validate failed")));
  EXPECT_EQ(*checks, 2);
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 0);
  EXPECT_THAT(Audit("panic.set"), ::testing::ElementsAre("{\"on\":true}", "{\"on\":false}"));
}

TEST_F(Operations, PanicWaitsForTheMutationLock) {
  ConfirmMinutes(0);
  auto lock = ChangeRoadProbe::LockChanges(srv->Common());
  auto reply = std::async(std::launch::async, [this] { return Admin("POST", "/api/panic", R"({"on":true})"); });
  // While the lock is held nothing is answered or stored (a slow machine only makes this
  // wait longer; it never makes it pass wrongly).
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 0);
  EXPECT_TRUE(Audit("panic.set").empty());
  lock.unlock();
  EXPECT_EQ(reply.get().status, 200);
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 1);
  // The row of the change is written once it is stored.
  EXPECT_EQ(Audit("panic.set").size(), 1u);
}

// An apply on request runs no pass between another change's write and its apply or undo.
TEST_F(Operations, ApplyWaitsForTheMutationLock) {
  ConfirmMinutes(0);
  const int64_t snapshots = Int("SELECT COUNT(*) FROM config_snapshot");
  auto lock = ChangeRoadProbe::LockChanges(srv->Common());
  auto reply = std::async(std::launch::async, [this] { return Admin("POST", "/api/apply"); });
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM config_snapshot"), snapshots);
  lock.unlock();
  const auto r = reply.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM config_snapshot"), snapshots + 1);
}

// A change queued behind the mutation lock when the stop begins is refused once it gets the
// lock, before it stores anything; reads still answer. (Had the change not reached the lock
// yet, it meets the same refusal there.)
TEST_F(Operations, AStopRefusesAChangeStillWaitingForTheMutationLock) {
  ConfirmMinutes(0);
  auto lock = ChangeRoadProbe::LockChanges(srv->Common());
  auto reply = std::async(std::launch::async, [this] { return Admin("POST", "/api/panic", R"({"on":true})"); });
  srv->Common().MarkStopping();
  lock.unlock();
  const auto r = reply.get();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, "{\"error\":\"shutting down\"}\n");
  EXPECT_EQ(r.Header("Retry-After"), "10");
  EXPECT_EQ(Int("SELECT panic_mode FROM system_settings WHERE id=1"), 0);
  EXPECT_TRUE(Audit("panic.set").empty());
  EXPECT_EQ(Admin("GET", "/api/pending-confirm").status, 200);
}

TEST_F(Operations, PromoteMakesAnAutoBlockPermanent) {
  ConfirmMinutes(0);
  st->DB().Exec(
      "INSERT INTO blocked_ip (id,address,source,reason,hits,created_utc,expires_utc) "
      "VALUES (7,'203.0.113.9','auto','syn-flood',12,'2026-01-01T00:00:00Z','2026-01-02T00:00:00Z')");
  for (int i = 0; i < 2; ++i) {
    auto r = Admin("POST", "/api/blocked/7/promote");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  auto row = st->DB().QueryRow("SELECT source, COALESCE(expires_utc,'null'), reason, hits, address FROM blocked_ip WHERE id=7");
  ASSERT_TRUE(row);
  EXPECT_EQ(store::AsText((*row)[0]), "manual");
  EXPECT_EQ(store::AsText((*row)[1]), "null");
  EXPECT_EQ(store::AsText((*row)[2]), "syn-flood [promoted] [promoted]");
  EXPECT_EQ(store::AsInt((*row)[3]), 12);
  EXPECT_EQ(store::AsText((*row)[4]), "203.0.113.9");
  EXPECT_EQ(LastReason(), "manual block change");
  EXPECT_EQ(Audit("blocked.promote").back(), "{\"id\":\"7\"}");

  // Nothing to promote: said so, and nothing applied.
  const int64_t snaps = Snapshots();
  for (const std::string id : {"8", "abc", "7x"}) {
    SCOPED_TRACE(id);
    auto r = Admin("POST", "/api/blocked/" + id + "/promote");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{\"error\":\"blocked entry not found\"}\n");
  }
  EXPECT_EQ(Snapshots(), snaps);

}

// A promotion the box cannot carry answers 500 and is taken back through the apply gate:
// the row is the auto block it was, and the previous configuration is applied again.
TEST_F(Operations, APromoteWhoseApplyFailsChangesNothing) {
  ConfirmMinutes(0);
  st->DB().Exec(
      "INSERT INTO blocked_ip (id,address,source,reason,hits,created_utc,expires_utc) "
      "VALUES (7,'203.0.113.9','auto','syn-flood',12,'2026-01-01T00:00:00Z','2026-01-02T00:00:00Z')");
  const std::string row = "SELECT source||' '||COALESCE(expires_utc,'null')||' '||reason||' '||hits FROM blocked_ip WHERE id=7";
  const std::string before = Text(row);
  auto checks = std::make_shared<std::atomic<int>>(0);
  runner.On({"nft", "-c"}, [checks](const exec::Cmd&) {
    exec::Result r;
    if (++*checks == 1) {  // the promotion's own apply; the gate's re-apply passes
      r.status = 1;
      r.err = "Error: syntax error\n";
    }
    return r;
  });
  auto r = Admin("POST", "/api/blocked/7/promote");
  EXPECT_EQ(r.status, 422);
  EXPECT_THAT(ParseJSON(r.body)["error"].get<std::string>(), HasSubstr("did not apply"));
  EXPECT_EQ(Text(row), before);
  EXPECT_TRUE(Audit("blocked.promote").empty());
  EXPECT_EQ(*checks, 2);
  EXPECT_EQ(LastReason(), "rollback-after-failed-manual block change");
}

// The pending state as the store holds it, whichever process wrote it, with what the
// console shows: the change on trial and when it runs out, and the last auto-revert until a
// confirmed apply follows it.
TEST_F(Operations, PendingConfirmShowsTheStoredStateAndTheLastRevert) {
  ConfirmMinutes(5);
  app->ConfirmMinute = std::chrono::seconds(10);
  const auto base = app->Apply(Ctx(), "dns change");
  ASSERT_TRUE(base.Confirmed);
  int64_t snap = 0;
  {
    // A command-line apply: its own connection and applier; its timer ends with it.
    auto other = store::Store::Open(tmp.File("intent.db"));
    apply::Applier cli(*other, app->P, runner);
    cli.ConfirmMinute = std::chrono::seconds(10);
    snap = cli.Apply(Ctx(), "port_forward change").SnapshotID;
  }
  auto j = ParseJSON(Admin("GET", "/api/pending-confirm").body);
  EXPECT_EQ(j["pending"], true);
  EXPECT_EQ(j["snapshot"], snap);
  EXPECT_EQ(j["reason"], "port_forward change");
  const auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {snap}));
  EXPECT_EQ(j["expires_utc"], FormatRFC3339(created + std::chrono::seconds(50)));
  EXPECT_FALSE(j.contains("last_revert"));

  // The daemon's watch finds the window run out and reverts.
  app->Now = [created] { return created + std::chrono::hours(1); };
  app->WatchStoredConfirm(Ctx());
  j = ParseJSON(Admin("GET", "/api/pending-confirm").body);
  EXPECT_EQ(j["pending"], false);
  EXPECT_EQ(j["snapshot"], 0);
  EXPECT_FALSE(j.contains("expires_utc"));
  ASSERT_TRUE(j.contains("last_revert")) << j.dump();
  EXPECT_EQ(j["last_revert"]["reason"], "port_forward change");
  EXPECT_EQ(j["last_revert"]["snapshot"], base.SnapshotID);
  EXPECT_TRUE(ParseRFC3339(j["last_revert"]["utc"].get<std::string>()));

  ConfirmMinutes(0);
  ASSERT_EQ(Admin("POST", "/api/apply").status, 200);
  EXPECT_EQ(Admin("GET", "/api/pending-confirm").body, "{\"pending\":false,\"snapshot\":0}\n");
}

TEST_F(Operations, FactoryResetOnlyPointsToTheConsole) {
  const std::string before = st->LoadIntent(Ctx()).JSON();
  EXPECT_EQ(As(viewer, "POST", "/api/factory-reset").status, 403);
  auto r = Admin("POST", "/api/factory-reset");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"note\":\"factory reset must be run from the console via brxctl factory-reset\"}\n");
  EXPECT_THAT(Audit("factory.reset"), ::testing::ElementsAre("{}"));
  EXPECT_EQ(st->LoadIntent(Ctx()).JSON(), before);
  EXPECT_EQ(Snapshots(), 0);
}

}  // namespace
}  // namespace brx::api::testing
