#include <gtest/gtest.h>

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
  std::string Label(int64_t id) { return Text("SELECT label FROM config_snapshot WHERE id=?", {id}); }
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

TEST_F(CommitConfirmTest, NewerRiskyApplySupersedesAndRevertGoesBeforeTheFirst) {
  ap->ConfirmMinute = 10s;  // first window never runs out by itself
  BaselineThenRisky();
  SetLan("10.8.8.1");
  ap->ConfirmMinute = 100ms;
  int64_t second = ap->Apply(Ctx(), "port_forward change").SnapshotID;
  EXPECT_EQ(ap->PendingConfirm(), std::make_pair(true, second));
  ASSERT_TRUE(WaitFor([&] { return LoggedPrefix("auto-revert complete"); }));
  EXPECT_TRUE(Logged("auto-revert complete: restored snapshot 1"));
  EXPECT_EQ(Lan(), "10.0.0.1");
  EXPECT_EQ(Label(2), "manual-apply");  // the superseded one is left as it was
  EXPECT_EQ(Confirmed(2), 0);
}

TEST_F(CommitConfirmTest, ConfirmKeepsTheChange) {
  ap->ConfirmMinute = 300ms;
  int64_t risky = BaselineThenRisky();
  EXPECT_TRUE(ap->Confirm(Ctx()));
  EXPECT_FALSE(ap->Confirm(Ctx()));
  std::this_thread::sleep_for(2s);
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

TEST_F(CommitConfirmTest, MinutesZeroAtRestartLeavesRowAlone) {
  ap->ConfirmMinute = 10s;
  int64_t risky = BaselineThenRisky();
  SetMinutes(0);
  Restart();
  ap->ResumeCommitConfirm(Ctx());
  EXPECT_FALSE(ap->PendingConfirm().first);
  EXPECT_EQ(Confirmed(risky), 0);
  EXPECT_TRUE(Logs().empty());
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
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key=?", {std::string(kPendingConfirmKey)}), std::to_string(risky));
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
