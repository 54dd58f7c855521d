#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <thread>

#include "apply/fixture.h"
#include "store/snapshots.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "support/gate.h"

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
  // A box of its own for one case of a table.
  void FreshBox(const std::string& name) {
    ap.reset();
    st = store::Store::Open(tmp.File(name + ".db"));
    Restart();
    SetMinutes(5);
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
  bool WaitFor(P pred, std::chrono::milliseconds limit = 30000ms) {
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

// A clock that went back while the box was down (no hardware clock before time sync, or one
// set by hand) never lengthens the window: at start at most the window's own length is left,
// after which it runs out as usual.
TEST_F(CommitConfirmTest, ClockBehindAtRestartNeverLengthensTheWindow) {
  struct Case {
    const char* name;
    std::function<Applier::Clock::time_point(Applier::Clock::time_point created)> now;
  };
  const Case cases[] = {
      {"an hour behind", [](Applier::Clock::time_point created) { return created - 1h; }},
      {"at 2000-01-01", [](Applier::Clock::time_point) { return *ParseRFC3339("2000-01-01T00:00:00Z"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshBox(c.name);
    ap->ConfirmMinute = 10s;
    int64_t risky = BaselineThenRisky();
    auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {risky}));
    Restart();
    ap->ConfirmMinute = 200ms;  // a window of 1 s
    ap->Now = [&c, created] { return c.now(created); };
    ap->ResumeCommitConfirm(Ctx());
    EXPECT_TRUE(Logged("commit-confirm: re-arming pending snapshot 2 for 1s after restart"));
    ASSERT_TRUE(WaitFor([&] { return LoggedPrefix("auto-revert complete"); }));
    EXPECT_EQ(Lan(), "10.0.0.1");
  }
}

// Stored times that cannot describe a window leave nothing to wait out: the revert runs
// during start-up.
TEST_F(CommitConfirmTest, WindowWithSenselessTimesRevertsAtStart) {
  struct Case {
    const char* name;
    const char* sql;  // the risky snapshots are 2 and 4, the window opened at 2
  };
  const Case cases[] = {
      {"creation time unreadable", "UPDATE config_snapshot SET created_utc='yesterday' WHERE id=4"},
      {"newest snapshot older than the first", "UPDATE config_snapshot SET created_utc='2099-01-01T00:00:00Z' WHERE id=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshBox(c.name);
    ap->ConfirmMinute = 10s;
    BaselineThenRisky();
    ap->ApplyInternal(Ctx(), "feed/geoip refresh");
    SetLan("10.8.8.1");
    ASSERT_EQ(ap->Apply(Ctx(), "port_forward change").SnapshotID, 4);
    Sql(c.sql);
    Restart();
    ap->ConfirmMinute = 10s;
    ap->ResumeCommitConfirm(Ctx());  // returns after the revert
    EXPECT_TRUE(Logged("auto-revert complete: restored snapshot 1"));
    EXPECT_EQ(Lan(), "10.0.0.1");
    EXPECT_FALSE(ap->PendingConfirm().first);
  }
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
  // The daemon's watch does not try it again on every pass.
  ap->WatchStoredConfirm(Ctx());
  const auto lines = Logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "commit-confirm expired: auto-reverting snapshot 2"), 1);
}

// The applier goes away (the daemon stops) while a revert runs: the revert is not cut short
// half-way but finishes, and the applier waits for it.
TEST_F(CommitConfirmTest, StoppingDuringARevertLetsItFinish) {
  fs::MakeDirs(tmp.File("etc/systemd"));
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  // The fixture's runner outlives this frame: what its stand-in touches is shared with it.
  auto gate = brx::testing::Gate::Make();
  auto stoppable = std::make_shared<std::atomic<bool>>(true);
  runner.OnCtx({"systemctl", "restart", "systemd-timesyncd"}, [gate, stoppable](const Ctx& ctx, const exec::Cmd&) {
    // The passes before leave the unchanged time-sync file alone: this is the revert's.
    *stoppable = ctx.Stop().stop_possible();
    gate->Wait(30s);
    return exec::Result{};
  });
  ap->ConfirmMinute = 100ms;
  SetLan("10.8.8.1");
  ap->Apply(Ctx(), "port_forward change");
  const bool entered = gate->WaitArrived(1);
  if (!entered) gate->Open();
  ASSERT_TRUE(entered) << "the revert never restarted time sync";
  EXPECT_FALSE(*stoppable);
  std::thread stopper([&] { ap.reset(); });
  gate->Open();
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
  Sql("UPDATE config_snapshot SET schema_version=0 WHERE id=1");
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

// A command-line apply: another process, with a connection of its own to the same
// database file and its own applier.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& db, const Paths& p) : st_(store::Store::Open(db)) {
    runner.On({"nft", "-a", "list"}, Out("table inet filter { # handle 9\n"));
    ap = std::make_unique<Applier>(*st_, p, runner);
    ap->ConfirmMinute = 100ms;
  }
  // The process ends: its timer goes with it, the marker stays in the store.
  ~OtherProcess() { ap.reset(); }
  exec::FakeRunner runner;
  std::unique_ptr<Applier> ap;

 private:
  std::unique_ptr<store::Store> st_;
};

class TwoProcessesTest : public CommitConfirmTest {
 protected:
  std::unique_ptr<OtherProcess> Cli() { return std::make_unique<OtherProcess>(tmp.File("intent.db"), P); }
  // Holds the daemon's applier inside a pass (its mutex taken) until Release, so its window
  // runs out while another process works and the expiry waits for the mutex.
  void HoldDaemon() {
    runner.OnCtx({"nft", "-c"}, [this](const Ctx&, const exec::Cmd&) {
      std::unique_lock lk(holdMu);
      held = true;
      holdCv.notify_all();
      holdCv.wait(lk, [&] { return released; });
      return exec::Result{};
    });
    busy = std::thread([this] { ap->ApplyInternal(Ctx(), "feed/geoip refresh"); });
    std::unique_lock lk(holdMu);
    ASSERT_TRUE(holdCv.wait_for(lk, 30s, [&] { return held; }));
  }
  void Release() {
    {
      std::lock_guard lk(holdMu);
      released = true;
    }
    holdCv.notify_all();
    busy.join();
    runner.On({"nft", "-c"}, Out(""));
  }
  void TearDown() override {
    if (busy.joinable()) Release();
    CommitConfirmTest::TearDown();
  }
  std::mutex holdMu;
  std::condition_variable holdCv;
  bool held = false, released = false;
  std::thread busy;
};

// The daemon's window is settled or replaced by a command-line apply while it runs: at
// expiry the stored marker decides, so a confirmed change is never thrown away and a newer
// risky change gets the rest of its own window.
TEST_F(TwoProcessesTest, AtExpiryTheStoredMarkerDecides) {
  struct Case {
    const char* name;
    const char* cliReason;
    const char* line;       // the daemon's log line that ends the case
    std::string lan;        // the LAN address afterwards
    bool cliSnapReverted;   // the command line's snapshot is the one taken back
  };
  const Case cases[] = {
      {"a plain apply confirms", "dns change",
       "commit-confirm: snapshot 2 was settled by another process; its window ends without a revert", "10.7.7.1", false},
      {"a risky apply extends the window", "port_forward change", "auto-revert complete: restored snapshot 1", "10.0.0.1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM config_snapshot");
    Sql("DELETE FROM schema_meta WHERE key=?", {std::string(kPendingConfirmKey)});
    Restart();
    held = released = false;
    ap->ConfirmMinute = 300ms;
    const int64_t risky = BaselineThenRisky();
    ASSERT_EQ(risky, 2);
    HoldDaemon();
    int64_t cliSnap = 0;
    {
      auto cli = Cli();
      SetLan("10.7.7.1");
      cliSnap = cli->ap->Apply(Ctx(), c.cliReason).SnapshotID;
    }
    Release();
    ASSERT_TRUE(WaitFor([&] { return Logged(c.line); }, 20s));
    ASSERT_TRUE(WaitFor([&] { return !ap->ConfirmTimerRunning(); }, 20s));
    EXPECT_EQ(Lan(), c.lan);
    EXPECT_EQ(Marker(), "<none>");
    EXPECT_EQ(Label(risky), "manual-apply");
    EXPECT_EQ(Label(cliSnap), std::string(c.cliReason) + (c.cliSnapReverted ? " [auto-reverted]" : ""));
    EXPECT_EQ(Confirmed(cliSnap), c.cliSnapReverted ? 0 : 1);
  }
}

// A risky command-line apply while the daemon runs: the store says it is pending, and the
// daemon's watch arms it for the rest of its window, then reverts it; the revert is kept
// for the console until a later confirmed operator apply.
TEST_F(TwoProcessesTest, ARiskyApplyOfAnotherProcessIsWatchedAndReverted) {
  ap->ConfirmMinute = 10s;
  SetLan("10.0.0.1");
  ap->Apply(Ctx(), "dns change");
  int64_t risky = 0;
  {
    auto cli = Cli();
    cli->ap->ConfirmMinute = 10s;
    SetLan("10.9.9.1");
    risky = cli->ap->Apply(Ctx(), "manual-apply").SnapshotID;
  }
  EXPECT_EQ(ap->PendingConfirm(), std::make_pair(true, risky));
  auto state = ap->StoredConfirm();
  EXPECT_TRUE(state.pending);
  EXPECT_EQ(state.snapshot, risky);
  EXPECT_EQ(state.reason, "manual-apply");
  const auto created = *ParseRFC3339(Text("SELECT created_utc FROM config_snapshot WHERE id=?", {risky}));
  EXPECT_EQ(state.expiresUTC, FormatRFC3339(created + 50s));
  EXPECT_FALSE(state.lastRevert);

  ap->Now = [created] { return created + 20s; };
  const std::string armed = "commit-confirm: snapshot 2 written by another process awaits confirmation; armed for 30s";
  ap->WatchStoredConfirm(Ctx());
  ap->WatchStoredConfirm(Ctx());  // the same marker again: nothing new
  const auto lines = Logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), armed), 1);
  EXPECT_TRUE(ap->ConfirmTimerRunning());

  // The window has run out by the next look (a watch made long after, as a loop would).
  Restart();
  ap->Now = [created] { return created + 1h; };
  ap->WatchStoredConfirm(Ctx());
  EXPECT_TRUE(Logged(
      "commit-confirm: window for snapshot 2 (written by another process) already expired \xE2\x80\x94 auto-reverting"));
  EXPECT_TRUE(Logged("auto-revert complete: restored snapshot 1"));
  EXPECT_EQ(Lan(), "10.0.0.1");
  state = ap->StoredConfirm();
  EXPECT_FALSE(state.pending);
  ASSERT_TRUE(state.lastRevert);
  EXPECT_EQ(state.lastRevert->reason, "manual-apply");
  EXPECT_EQ(state.lastRevert->snapshot, 1);
  EXPECT_TRUE(ParseRFC3339(state.lastRevert->utc));

  // Internal passes leave the notice; a confirmed operator apply ends it.
  ap->Reconcile(Ctx());
  EXPECT_TRUE(ap->StoredConfirm().lastRevert);
  ap->Apply(Ctx(), "dns change");
  EXPECT_FALSE(ap->StoredConfirm().lastRevert);
}

// A window the daemon runs that another process has settled ends at the daemon's next
// watch, before its expiry.
TEST_F(TwoProcessesTest, TheWatchEndsAWindowAnotherProcessConfirmed) {
  ap->ConfirmMinute = 10s;
  const int64_t risky = BaselineThenRisky();
  {
    auto cli = Cli();
    EXPECT_TRUE(cli->ap->Confirm(Ctx()));
  }
  EXPECT_TRUE(ap->ConfirmTimerRunning());
  ap->WatchStoredConfirm(Ctx());
  EXPECT_TRUE(Logged("commit-confirm: snapshot 2 was settled by another process; its window ends without a revert"));
  ASSERT_TRUE(WaitFor([&] { return !ap->ConfirmTimerRunning(); }));
  EXPECT_EQ(Confirmed(risky), 1);
  EXPECT_EQ(Lan(), "10.9.9.1");
}

// The block list is no part of the whole-intent save, yet a revert or a rollback must take
// back a manual block: the manual rows come back as the snapshot had them, the auto rows
// stay as the mirror keeps them, and the ruleset loaded afterwards follows.
TEST_F(CommitConfirmTest, RevertAndRollbackTakeBackManualBlocks) {
  struct Case {
    const char* name;
    bool rollback;
  };
  for (const Case c : {Case{"auto-revert", false}, Case{"rollback", true}}) {
    SCOPED_TRACE(c.name);
    Sql("DELETE FROM config_snapshot");
    Sql("DELETE FROM blocked_ip");
    Sql("DELETE FROM schema_meta WHERE key=?", {std::string(kPendingConfirmKey)});
    Restart();
    ap->ConfirmMinute = c.rollback ? 10s : 100ms;
    SetLan("10.0.0.1");
    Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc) "
        "VALUES(4,'198.51.100.4','manual','scanner',3,'2026-01-01T00:00:00Z')");
    Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc,expires_utc) "
        "VALUES(5,'203.0.113.5','auto','syn-flood',9,'2026-01-01T00:00:00Z','2099-01-01T00:00:00Z')");
    ap->Apply(Ctx(), "dns change");
    // The risky change: the operator's own address blocked, the old manual block lifted,
    // and meanwhile the mirror found a new flood source.
    Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc) "
        "VALUES(6,'192.0.2.77','manual','oops',0,'2026-01-02T00:00:00Z')");
    Sql("DELETE FROM blocked_ip WHERE id=4");
    Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc,expires_utc) "
        "VALUES(7,'203.0.113.7','auto','udp-flood',2,'2026-01-02T00:00:00Z','2099-01-01T00:00:00Z')");
    ap->Apply(Ctx(), "manual block change");
    ASSERT_NE(fs::ReadFile(P.NftFile).value_or("").find("192.0.2.77"), std::string::npos);

    if (c.rollback) {
      ap->Rollback(Ctx(), 1);
    } else {
      ASSERT_TRUE(WaitFor([&] { return LoggedPrefix("auto-revert complete"); }));
    }
    EXPECT_EQ(Text("SELECT group_concat(id||' '||address||' '||source||' '||reason, ', ') FROM "
                   "(SELECT * FROM blocked_ip ORDER BY id)"),
              "4 198.51.100.4 manual scanner, 5 203.0.113.5 auto syn-flood, 7 203.0.113.7 auto udp-flood");
    const std::string nft = fs::ReadFile(P.NftFile).value_or("");
    EXPECT_EQ(nft.find("192.0.2.77"), std::string::npos);
    EXPECT_NE(nft.find("198.51.100.4"), std::string::npos);
  }
}

// A manual block of the snapshot whose address or id the mirror has taken since.
TEST_F(CommitConfirmTest, RestoredManualBlocksWinOverAutoRowsOfTheirAddress) {
  SetMinutes(0);
  Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc) VALUES(3,'198.51.100.3','manual','a',0,'t')");
  Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc) VALUES(4,'198.51.100.4','manual','b',0,'t')");
  ap->Apply(Ctx(), "dns change");
  Sql("DELETE FROM blocked_ip");
  Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc) VALUES(9,'198.51.100.3','auto','syn-flood',1,'t')");
  Sql("INSERT INTO blocked_ip(id,address,source,reason,hits,created_utc) VALUES(4,'203.0.113.4','auto','syn-flood',1,'t')");
  ap->Apply(Ctx(), "dns change");
  ap->Rollback(Ctx(), 1);
  EXPECT_EQ(Text("SELECT group_concat(address||' '||source||' '||reason, ', ') FROM "
                 "(SELECT * FROM blocked_ip ORDER BY address)"),
            "198.51.100.3 manual a, 198.51.100.4 manual b, 203.0.113.4 auto syn-flood");
  EXPECT_EQ(Int("SELECT id FROM blocked_ip WHERE address='198.51.100.3'"), 3);
  // A snapshot that predates the block list in the intent leaves the table alone.
  Sql("INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
      "SELECT created_utc,'old',json_remove(?,'$.blocked_ips'),kind,1,schema_version FROM config_snapshot WHERE id=1",
      {*store::SnapshotIntentJSON(*st, 1)});
  Sql("DELETE FROM blocked_ip WHERE address='198.51.100.3'");
  ap->Rollback(Ctx(), Int("SELECT MAX(id) FROM config_snapshot"));
  EXPECT_EQ(Text("SELECT group_concat(address, ', ') FROM blocked_ip WHERE source='manual'"), "198.51.100.4");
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
