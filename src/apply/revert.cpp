// The applier's side of commit-confirm: confirming, the expiry's revert, the resume at
// start, and rollback. The pending state itself lives in CommitConfirm.
#include "apply/applier.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "common/timefmt.h"

namespace brx::apply {

namespace {

constexpr const char* kRevertReason = "commit-confirm-auto-revert";

}  // namespace

int64_t Applier::baselineBefore(store::SqlRunner& db, int64_t snapshot_id) {
  auto row = db.QueryRow(
      "SELECT id FROM config_snapshot WHERE confirmed=1 AND id<? AND COALESCE(schema_version,0)>=? "
      "ORDER BY id DESC LIMIT 1",
      {snapshot_id, St.SchemaVersionInt()});
  return row ? store::AsInt((*row)[0]) : 0;
}

void Applier::restorePending(const std::optional<CommitConfirm::Pending>& p) {
  try {
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      if (p)
        CommitConfirm::Save(tx, *p);
      else
        CommitConfirm::Erase(tx);
    });
  } catch (const std::exception& e) {
    logf("commit-confirm: restoring the pending state failed: {}", e.what());
  }
}

void Applier::arm(const CommitConfirm::Pending& p, int64_t minutes) { cc_.Arm(p, ConfirmMinute * minutes); }

void Applier::onExpiry(uint64_t generation, const std::stop_token& stop) {
  std::lock_guard lk(mu_);
  // Shutting down: the window stays open in the store and the next start takes it up.
  if (stop.stop_requested()) return;
  auto p = cc_.TakeExpired(generation);
  if (p) revertLocked(*p);
}

// Runs to its end once begun, even while the process stops (every command it runs has a
// deadline); whatever fails leaves the window open in the store for the next start, and
// nothing here confirms the pending change except a refusal for want of a baseline.
void Applier::revertLocked(const CommitConfirm::Pending& p) {
  const Ctx db;
  logf("commit-confirm expired: auto-reverting snapshot {}", p.snapshot);
  const int64_t cur = St.SchemaVersionInt();

  std::optional<std::pair<int64_t, std::string>> baseline;
  try {
    auto conn = St.DB();
    const int64_t target = p.revertTo ? *p.revertTo : baselineBefore(conn, p.first);
    if (target > 0) {
      auto row = conn.QueryRow(
          "SELECT intent_json FROM config_snapshot WHERE id=? AND confirmed=1 AND COALESCE(schema_version,0)>=?",
          {target, cur});
      if (row) baseline = std::make_pair(target, store::AsText((*row)[0]));
    }
  } catch (const std::exception& e) {
    logf("auto-revert failed: {}; snapshot {} stays pending until the next start", e.what(), p.snapshot);
    return;
  }

  if (!baseline) {
    logf(
        "auto-revert REFUSED: no confirmed baseline at schema v{} before snapshot {} \xE2\x80\x94 reverting further would "
        "cross a schema migration and drop config; leaving the current state applied",
        cur, p.snapshot);
    try {
      St.WithTx(db, [&](store::Tx& tx) {
        tx.Exec("UPDATE config_snapshot SET confirmed=1, label=COALESCE(label,'') || ? WHERE id=?",
                {std::string(" [revert-refused: pre-migration baseline]"), p.snapshot});
        CommitConfirm::Erase(tx);
      });
    } catch (const std::exception& e) {
      logf("auto-revert mark failed: {}", e.what());
    }
    return;
  }

  try {
    RestoreIntent(db, baseline->second);
  } catch (const std::exception& e) {
    logf("auto-revert restore failed: {}", e.what());
    return;
  }
  Result res;
  try {
    // The pass sees the window still open, so its snapshot waits until the mark below.
    res = passLocked(db, kRevertReason, false);
  } catch (const std::exception& e) {
    logf("auto-revert apply failed: {}", e.what());
    return;
  }
  try {
    St.WithTx(db, [&](store::Tx& tx) {
      tx.Exec("UPDATE config_snapshot SET label=COALESCE(label,'') || ? WHERE id=?",
              {std::string(" [auto-reverted]"), p.snapshot});
      tx.Exec("UPDATE config_snapshot SET confirmed=1 WHERE id=?", {res.SnapshotID});
      CommitConfirm::Erase(tx);
    });
  } catch (const std::exception& e) {
    logf("auto-revert mark failed: {}", e.what());
    return;
  }
  logf("auto-revert complete: restored snapshot {}", baseline->first);
}

bool Applier::Confirm(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  bool had = false;
  St.WithTx(ctx, [&](store::Tx& tx) {
    auto p = CommitConfirm::Load(tx);
    if (!p) return;
    had = true;
    CommitConfirm::ConfirmRows(tx, *p);
  });
  // Only now that the rows are marked does the window close.
  if (had || cc_.Current()) cc_.Clear();
  return had;
}

std::pair<bool, int64_t> Applier::PendingConfirm() {
  std::lock_guard lk(mu_);
  if (!cc_.Current()) return {false, 0};
  return {true, cc_.Current()->snapshot};
}

bool Applier::ConfirmTimerRunning() {
  std::lock_guard lk(mu_);
  return cc_.TimerRunning();
}

void Applier::ResumeCommitConfirm(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  std::optional<CommitConfirm::Pending> p;
  std::optional<store::SqlRow> row;
  int64_t newer = 0;
  int64_t minutes = 0;
  try {
    auto conn = St.DB();
    p = CommitConfirm::Load(conn);
    if (!p) return;
    row = conn.QueryRow("SELECT confirmed, created_utc FROM config_snapshot WHERE id=?", {p->snapshot});
    if (auto n = conn.QueryRow("SELECT MAX(id) FROM config_snapshot WHERE kind='apply' AND confirmed=1 AND id>?",
                               {p->snapshot}))
      newer = store::AsInt((*n)[0]);
    if (auto m = conn.QueryRow("SELECT commit_confirm_minutes FROM system_settings WHERE id=1"))
      minutes = store::AsInt((*m)[0]);
  } catch (const std::exception& e) {
    // Left as it is: the next start looks again.
    logf("commit-confirm: reading the pending state failed: {}", e.what());
    return;
  }

  auto settle = [&](const char* what, const std::function<void(store::Tx&)>& fn) {
    try {
      St.WithTx(ctx, fn);
    } catch (const std::exception& e) {
      logf("commit-confirm: {} failed: {}", what, e.what());
      return false;
    }
    return true;
  };

  // Confirmed work newer than the marker: reverting now would throw it away.
  if (!row || store::AsInt((*row)[0]) == 1 || newer > 0) {
    if (settle("clearing the pending state", [](store::Tx& tx) { CommitConfirm::Erase(tx); }))
      logf("commit-confirm: pending snapshot {} is older than the confirmed state; cleared without a revert",
           p->snapshot);
    return;
  }
  // Switched off since: nothing can run the window out, so the change stands.
  if (minutes <= 0) {
    if (settle("confirming", [&](store::Tx& tx) { CommitConfirm::ConfirmRows(tx, *p); }))
      logf("commit-confirm: switched off (commit_confirm_minutes {}); snapshot {} confirmed", minutes, p->snapshot);
    return;
  }

  // A creation time that does not parse gives no window to wait out.
  auto created = ParseRFC3339(store::AsText((*row)[1]));
  const auto now = Now();
  const auto deadline =
      created ? *created + std::chrono::duration_cast<Clock::duration>(ConfirmMinute * minutes) : now;
  if (!created || now > deadline) {
    logf("commit-confirm: window for snapshot {} already expired across a restart \xE2\x80\x94 auto-reverting",
         p->snapshot);
    revertLocked(*p);
    return;
  }
  const auto left = std::chrono::round<std::chrono::seconds>(deadline - now);
  cc_.Arm(*p, deadline - now);
  logf("commit-confirm: re-arming pending snapshot {} for {} after restart", p->snapshot, FormatDuration(left));
}

void Applier::RestoreIntent(const Ctx& ctx, std::string_view intent_json) { St.RestoreFromJSON(ctx, intent_json); }

Result Applier::Rollback(const Ctx& ctx, int64_t snapshot_id) {
  std::lock_guard lk(mu_);
  auto row = St.DB().QueryRow("SELECT intent_json, COALESCE(schema_version,0) FROM config_snapshot WHERE id=?", {snapshot_id});
  if (!row) throw Error("sql: no rows in result set");
  const int64_t snapVer = store::AsInt((*row)[1]);
  const int64_t cur = St.SchemaVersionInt();
  if (snapVer < cur)
    throw Error(fmt::format(
        "refusing rollback: snapshot {} was taken under schema v{} but this box is at schema v{} \xE2\x80\x94 rolling back "
        "across a schema migration would silently drop configuration created since the upgrade. Blocked to protect that "
        "config",
        snapshot_id, snapVer, cur));
  // Under the mutex from restore to pass, so no other pass or revert lands in between.
  RestoreIntent(ctx, store::AsText((*row)[0]));
  return passLocked(ctx, "rollback", true);
}

Result Applier::Reconcile(const Ctx& ctx) { return pass(ctx, "reconcile-on-start", false); }

}  // namespace brx::apply
