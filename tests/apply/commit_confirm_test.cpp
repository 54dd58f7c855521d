#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "apply/fixture.h"
#include "common/error.h"
#include "common/timefmt.h"

namespace brx::apply::testing {
namespace {

using namespace std::chrono_literals;

// One confirm "minute" lasts 100 ms here.
class CommitConfirmTest : public ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    SetMinutes(5);
    Fast();
  }
  void Fast() { ap->ConfirmMinute = 100ms; }
  // A process start: a fresh applier, as the daemon makes one.
  void Restart() {
    NewApplier();
    std::lock_guard lk(logMu);
    logs.clear();
    Fast();
  }
  std::string Lan() { return st->LoadIntent(Ctx()).Lan.Address; }
  // The window is closed with id confirmed, in memory and in the store.
  void ExpectConfirmedAndClosed(int64_t id) {
    EXPECT_FALSE(ap->PendingConfirm().first);
    EXPECT_EQ(Confirmed(id), 1);
    EXPECT_EQ(Marker(), "<none>");
  }
  // A process start that long after the snapshot was written, resuming its window.
  void ResumeAfter(int64_t snapshot, std::chrono::seconds after) {
    auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {snapshot}));
    Restart();
    ap->Now = [created, after] { return created + after; };
    ap->ResumeCommitConfirm(Ctx());
  }
  std::string Label(int64_t id) { return Text("SELECT label FROM config_snapshot WHERE id=?", {id}); }
  std::string Marker() { return Text("SELECT value FROM schema_meta WHERE key=?", {std::string(kPendingConfirmKey)}); }
  int64_t Confirmed(int64_t id) { return Int("SELECT confirmed FROM config_snapshot WHERE id=?", {id}); }
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 5000ms) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (pred()) return true;
    return pred();
  }
  // A confirmed baseline with LAN 10.0.0.1, then a risky change to 10.9.9.1.
  int64_t BaselineThenRisky() {
    SetLan("10.0.0.1");
    ap->Apply(Ctx(), "dns change");
    SetLan("10.9.9.1");
    return ap->Apply(Ctx(), "manual-apply").SnapshotID;
  }
};

TEST_F(CommitConfirmTest, ExpiryRestoresLastConfirmedSnapshot) {
  int64_t risky = BaselineThenRisky();
  ASSERT_TRUE(WaitFor([&] { return LoggedPrefix("auto-revert complete"); }));
  EXPECT_TRUE(Logged("commit-confirm expired: auto-reverting snapshot 2"));
  EXPECT_TRUE(Logged("auto-revert complete: restored snapshot 1"));
  EXPECT_EQ(Lan(), "10.0.0.1");
  EXPECT_EQ(Label(risky), "manual-apply [auto-reverted]");
  EXPECT_EQ(Confirmed(risky), 0);
  EXPECT_EQ(Label(3), "commit-confirm-auto-revert");
  EXPECT_FALSE(ap->PendingConfirm().first);
  EXPECT_FALSE(ap->Confirm(Ctx()));
}

// Passes made while a change is pending carry it, so they are no revert target either: the
// revert goes back to the snapshot before the first risky change.
TEST_F(CommitConfirmTest, NewerRiskyApplySupersedesAndRevertGoesBeforeTheFirst) {
  ap->ConfirmMinute = 10s;  // first window never runs out by itself
  BaselineThenRisky();
  Result internal = ap->ApplyInternal(Ctx(), "feed/geoip refresh");
  EXPECT_FALSE(internal.Confirmed);
  EXPECT_EQ(Confirmed(internal.SnapshotID), 0);
  SetLan("10.8.8.1");
  ap->ConfirmMinute = 100ms;
  int64_t second = ap->Apply(Ctx(), "port_forward change").SnapshotID;
  EXPECT_EQ(ap->PendingConfirm(), std::make_pair(true, second));
  ASSERT_TRUE(WaitFor([&] { return LoggedPrefix("auto-revert complete"); }));
  EXPECT_TRUE(Logged("auto-revert complete: restored snapshot 1"));
  EXPECT_EQ(Lan(), "10.0.0.1");
  EXPECT_EQ(Label(2), "manual-apply");  // the superseded one is left as it was
  EXPECT_EQ(Confirmed(2), 0);
  EXPECT_EQ(Label(second), "port_forward change [auto-reverted]");
  EXPECT_EQ(Marker(), "<none>");
}

TEST_F(CommitConfirmTest, ConfirmKeepsTheChange) {
  ap->ConfirmMinute = 300ms;
  int64_t risky = BaselineThenRisky();
  EXPECT_TRUE(ap->Confirm(Ctx()));
  EXPECT_FALSE(ap->Confirm(Ctx()));
  // The confirm ends the timer itself, so no expiry can follow.
  ASSERT_TRUE(WaitFor([&] { return !ap->ConfirmTimerRunning(); }));
  EXPECT_FALSE(LoggedPrefix("commit-confirm expired"));
  EXPECT_EQ(Confirmed(risky), 1);
  EXPECT_EQ(Lan(), "10.9.9.1");
  Restart();
  ap->ResumeCommitConfirm(Ctx());
  EXPECT_FALSE(ap->PendingConfirm().first);
}

TEST_F(CommitConfirmTest, NoBaselineAtCurrentSchemaRefusesRevert) {
  SetLan("10.0.0.1");
  ap->Apply(Ctx(), "dns change");
  Sql("UPDATE config_snapshot SET schema_version=1");
  SetLan("10.9.9.1");
  int64_t risky = ap->Apply(Ctx(), "manual-apply").SnapshotID;
  ASSERT_TRUE(WaitFor([&] { return LoggedPrefix("auto-revert REFUSED"); }));
  EXPECT_TRUE(Logged(
      "auto-revert REFUSED: no confirmed baseline at schema v2 before snapshot 2 \xE2\x80\x94 reverting further would cross "
      "a schema migration and drop config; leaving the current state applied"));
  ASSERT_TRUE(WaitFor([&] { return Confirmed(risky) == 1; }));
  EXPECT_EQ(Label(risky), "manual-apply [revert-refused: pre-migration baseline]");
  EXPECT_EQ(Lan(), "10.9.9.1");
}

TEST_F(CommitConfirmTest, RestartInsideWindowReArmsForTheRest) {
  ap->ConfirmMinute = 1s;
  int64_t risky = BaselineThenRisky();
  auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {risky}));
  Restart();
  ap->ConfirmMinute = 1s;
  ap->Now = [created] { return created + 2s; };
  ap->ResumeCommitConfirm(Ctx());
  EXPECT_TRUE(Logged("commit-confirm: re-arming pending snapshot 2 for 3s after restart"));
  EXPECT_EQ(ap->PendingConfirm(), std::make_pair(true, risky));
}

TEST_F(CommitConfirmTest, RestartAfterWindowRevertsDuringStartUp) {
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {risky}));
  Restart();
  ap->Now = [created] { return created + 1h; };
  ap->ResumeCommitConfirm(Ctx());  // returns after the revert
  EXPECT_TRUE(Logged("commit-confirm: window for snapshot 2 already expired across a restart \xE2\x80\x94 auto-reverting"));
  EXPECT_TRUE(Logged("auto-revert complete: restored snapshot 1"));
  EXPECT_EQ(Lan(), "10.0.0.1");
  EXPECT_FALSE(ap->PendingConfirm().first);
}

// Neither two restarts with their reconcile passes, nor a nightly snapshot, nor another
// internal pass may count as the operator's confirmation.
TEST_F(CommitConfirmTest, OnlyAnOperatorConfirms) {
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {risky}));
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    Restart();
    ap->ConfirmMinute = 10s;
    ap->Now = [created, start] { return created + std::chrono::seconds(start); };
    ap->ResumeCommitConfirm(Ctx());
    EXPECT_EQ(ap->PendingConfirm(), std::make_pair(true, risky));
    ap->Reconcile(Ctx());
    ap->ApplyInternal(Ctx(), "feed/geoip refresh");
    Sql("INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
        "VALUES('2026-01-01T00:00:00Z','nightly','{}','nightly',1,2)");
  }
  EXPECT_EQ(Confirmed(risky), 0);
  // The window then runs out: back to the baseline, not to the reconcile passes' copies.
  ap->Now = [created] { return created + 1h; };
  Restart();
  ap->Now = [created] { return created + 1h; };
  ap->ResumeCommitConfirm(Ctx());
  EXPECT_EQ(Lan(), "10.0.0.1");
}

// With the mechanism switched off nothing would ever run the window out or take a
// confirmation, so the change stands.
TEST_F(CommitConfirmTest, MinutesZeroAtRestartConfirms) {
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  SetMinutes(0);
  Restart();
  ap->ResumeCommitConfirm(Ctx());
  ExpectConfirmedAndClosed(risky);
  EXPECT_TRUE(Logged("commit-confirm: switched off (commit_confirm_minutes 0); snapshot 2 confirmed"));
  EXPECT_EQ(Lan(), "10.9.9.1");
}

// Snapshot 1 confirmed, 2 risky, 3 confirmed work on top of it: the restart after the
// window must not go back to 1 and lose 3, whether 3 is an operator's plain apply (which
// confirms 2) or a confirmed row under the marker an older build left behind.
TEST_F(CommitConfirmTest, ConfirmedWorkAfterARiskyChangeSurvivesARestart) {
  struct Case {
    const char* name;
    std::function<void(int64_t risky)> confirmedWork;
    const char* logLine;
  };
  const Case cases[] = {
      {"operator apply",
       [this](int64_t risky) {
         EXPECT_TRUE(ap->Apply(Ctx(), "dns change").Confirmed);
         ExpectConfirmedAndClosed(risky);
       },
       "commit-confirm: snapshot 2 confirmed by the operator apply of snapshot 3"},
      {"older build's marker",
       [this](int64_t risky) {
         Sql("INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
               "VALUES('2026-01-01T00:00:00Z','dns change','{}','apply',1,2)");
         Sql(std::string(store::kMetaUpsertSQL), {std::string(kPendingConfirmKey), std::to_string(risky)});
       },
       "commit-confirm: pending snapshot 2 is older than the confirmed state; cleared without a revert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM config_snapshot");
    Sql("DELETE FROM schema_meta WHERE key=?", {std::string(kPendingConfirmKey)});
    Restart();
    ap->ConfirmMinute = 10s;
    int64_t risky = BaselineThenRisky();
    ASSERT_EQ(risky, 2);
    SetLan("10.7.7.1");
    c.confirmedWork(risky);
    bool said = Logged(c.logLine);  // logs start afresh with the process
    ResumeAfter(risky, 1h);
    EXPECT_TRUE(said || Logged(c.logLine));
    EXPECT_FALSE(LoggedPrefix("commit-confirm expired"));
    EXPECT_EQ(Marker(), "<none>");
    EXPECT_EQ(Lan(), "10.7.7.1");
  }
}

// A pass that fails after its snapshot leaves the pending state exactly as it found it.
TEST_F(CommitConfirmTest, FailedRiskyPassLeavesNoPendingState) {
  ap->ConfirmMinute = 10s;
  for (bool pendingBefore : {false, true}) {
    SCOPED_TRACE(pendingBefore);
    SetLan("10.0.0.1");
    ap->Apply(Ctx(), pendingBefore ? "manual-apply" : "dns change");
    const auto before = ap->PendingConfirm();
    const std::string marker = Marker();
    runner.On({"nft", "-f"}, Fail("Error: load\n"));
    EXPECT_THROW(ap->Apply(Ctx(), "port_forward change"), Error);
    runner.On({"nft", "-f"}, Out(""));
    EXPECT_EQ(ap->PendingConfirm(), before);
    EXPECT_EQ(Marker(), marker);
    EXPECT_EQ(Marker() == "<none>", !pendingBefore);
  }
}

// Confirm ends the window only once its write is in: a failed update leaves it pending.
TEST_F(CommitConfirmTest, ConfirmWhoseWriteFailsStaysPending) {
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  Sql("CREATE TRIGGER no_update BEFORE UPDATE ON config_snapshot BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  EXPECT_THROW(ap->Confirm(Ctx()), std::exception);
  EXPECT_EQ(ap->PendingConfirm(), std::make_pair(true, risky));
  Sql("DROP TRIGGER no_update");
  EXPECT_TRUE(ap->Confirm(Ctx()));
  EXPECT_EQ(Confirmed(risky), 1);
  EXPECT_FALSE(ap->Confirm(Ctx()));
}

// A baseline query that fails is no evidence that there is no baseline: the revert fails,
// the change stays pending for the next start and is never marked confirmed.
TEST_F(CommitConfirmTest, FailedBaselineQueryFailsTheRevert) {
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  const std::string marker = Marker();
  Sql("ALTER TABLE config_snapshot DROP COLUMN schema_version");
  ResumeAfter(risky, 1h);
  EXPECT_TRUE(LoggedPrefix("auto-revert failed: "));
  EXPECT_FALSE(LoggedPrefix("auto-revert REFUSED"));
  EXPECT_EQ(Confirmed(risky), 0);
  EXPECT_EQ(Label(risky), "manual-apply");
  EXPECT_EQ(Marker(), marker);
  EXPECT_EQ(Lan(), "10.9.9.1");
}

TEST_F(CommitConfirmTest, FailedRevertStaysPendingForTheNextStart) {
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {risky}));
  runner.On({"nft", "-c"}, Fail("Error: boom\n"));
  Restart();
  ap->Now = [created] { return created + 1h; };
  ap->ResumeCommitConfirm(Ctx());
  EXPECT_TRUE(LoggedPrefix("auto-revert apply failed: nft validate failed (nothing applied)"));
  EXPECT_EQ(Label(risky), "manual-apply");
  EXPECT_EQ(CommitConfirm::Decode(Marker()), (CommitConfirm::Pending{risky, risky, 1}));
}

// The applier goes away (the daemon stops) while a revert runs: the revert is not cut short
// half-way but finishes, and the applier waits for it.
TEST_F(CommitConfirmTest, StoppingDuringARevertLetsItFinish) {
  fs::MakeDirs(tmp.File("etc/systemd"));
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, stoppable = true;
  int calls = 0;
  runner.OnCtx({"systemctl", "restart", "systemd-timesyncd"}, [&](const Ctx& ctx, const exec::Cmd&) {
    std::unique_lock lk(mu);
    if (++calls == 1) return exec::Result{};  // the risky pass's own; the revert's comes next
    entered = true;
    stoppable = ctx.Stop().stop_possible();
    cv.notify_all();
    cv.wait_for(lk, 30s, [&] { return release; });
    return exec::Result{};
  });
  ap->ConfirmMinute = 100ms;
  SetLan("10.8.8.1");
  ap->Apply(Ctx(), "port_forward change");
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
    EXPECT_FALSE(stoppable);
  }
  std::thread stopper([&] { ap.reset(); });
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  EXPECT_EQ(Label(risky + 1), "port_forward change [auto-reverted]");
  EXPECT_EQ(Marker(), "<none>");
  EXPECT_EQ(Lan(), "10.0.0.1");
}

TEST_F(CommitConfirmTest, RollbackRestoresAndArms) {
  SetLan("10.0.0.1");
  ap->Apply(Ctx(), "dns change");
  SetLan("10.9.9.1");
  ap->Apply(Ctx(), "dns change");
  Result r = ap->Rollback(Ctx(), 1);
  EXPECT_EQ(Lan(), "10.0.0.1");
  EXPECT_FALSE(r.Confirmed);
  EXPECT_EQ(Label(r.SnapshotID), "rollback");
  EXPECT_EQ(ap->PendingConfirm(), std::make_pair(true, r.SnapshotID));
}

TEST_F(CommitConfirmTest, RollbackRefusals) {
  SetLan("10.0.0.1");
  ap->Apply(Ctx(), "dns change");
  Sql("UPDATE config_snapshot SET schema_version=NULL WHERE id=1");
  SetLan("10.9.9.1");
  try {
    ap->Rollback(Ctx(), 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "refusing rollback: snapshot 1 was taken under schema v0 but this box is at schema v2 \xE2\x80\x94 rolling "
                 "back across a schema migration would silently drop configuration created since the upgrade. Blocked "
                 "to protect that config");
  }
  EXPECT_EQ(Lan(), "10.9.9.1");
  EXPECT_THROW(ap->Rollback(Ctx(), 99), Error);
  EXPECT_EQ(Snapshots(), 1);
}

}  // namespace
}  // namespace brx::apply::testing

namespace brx::apply::testing {
namespace {

using namespace std::chrono_literals;

TEST(CommitConfirmState, MarkerTextRoundTripsAndReadsOlderMarkers) {
  const CommitConfirm::Pending p{2, 5, 1};
  EXPECT_EQ(CommitConfirm::Encode(p), R"({"first":2,"snapshot":5,"revert_to":1})");
  EXPECT_EQ(CommitConfirm::Decode(CommitConfirm::Encode(p)), p);
  EXPECT_EQ(CommitConfirm::Decode("7"), (CommitConfirm::Pending{7, 7, std::nullopt}));
  for (const char* bad : {"", "x", "-3", R"({"first":5,"snapshot":2})", R"({"snapshot":2})", R"({"first":1,"snapshot":2,"revert_to":"1"})"})
    EXPECT_EQ(CommitConfirm::Decode(bad), std::nullopt) << bad;
}

// Only the timer armed last may take the state over; a cleared or re-armed one finds nothing.
TEST(CommitConfirmState, ExpiryTakesOnlyTheCurrentWindow) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> fired;
  CommitConfirm cc([&](uint64_t gen, std::stop_token) {
    std::lock_guard lk(mu);
    fired.push_back(gen);
    cv.notify_all();
  });
  cc.Arm({1, 1, 0}, 1h);
  cc.Clear();
  EXPECT_FALSE(cc.Current());
  cc.Arm({2, 2, 0}, 1h);
  cc.Arm({2, 3, 0}, 1ms);  // re-armed: the 1 h timer stops
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !fired.empty(); }));
  const uint64_t gen = fired.back();
  lk.unlock();
  EXPECT_EQ(fired.size(), 1u);
  EXPECT_EQ(cc.TakeExpired(gen - 1), std::nullopt);
  EXPECT_EQ(cc.TakeExpired(gen), (CommitConfirm::Pending{2, 3, 0}));
  EXPECT_EQ(cc.TakeExpired(gen), std::nullopt);
  EXPECT_FALSE(cc.Current());
}

}  // namespace
}  // namespace brx::apply::testing
