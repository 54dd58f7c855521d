// The applier's side of commit-confirm: confirming, the expiry's revert, the resume at
// start, the watch of a marker another process wrote, and rollback. The pending state lives
// in the store (the truth, shared by every process) and in CommitConfirm (this process's timer).
#include <algorithm>

#include "apply/applier.h"
#include "common/displaytext.h"
#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "store/audit.h"
#include "store/import_undo.h"
#include "store/meta.h"
#include "store/snapshots.h"
#include "store/system.h"

namespace brx::apply {

namespace {

constexpr const char* kRevertReason = "commit-confirm-auto-revert";

}  // namespace

int64_t Applier::baselineBefore(store::SqlRunner& db, int64_t snapshot_id) {
  return CommitConfirm::Baseline(db, snapshot_id, St.SchemaVersionInt());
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
  // Another process may have confirmed or replaced the change since: the store decides.
  if (auto p = cc_.TakeExpired(generation)) followMarkerLocked(Ctx(), Follow::kExpiry, p);
}

// Runs to its end once begun, even while the process stops (every command it runs has a
// deadline); whatever fails leaves the window open in the store for the next start (this
// process's watch does not retry it), and nothing here confirms the pending change except
// a refusal for want of a baseline.
void Applier::revertLocked(const CommitConfirm::Pending& p) {
  const Ctx db;
  revertFailed_.reset();
  logf("commit-confirm expired: auto-reverting snapshot {}", p.snapshot);
  const int64_t cur = St.SchemaVersionInt();

  std::optional<std::pair<int64_t, std::string>> baseline;
  try {
    auto conn = St.DB();
    const int64_t target = p.revertTo ? *p.revertTo : baselineBefore(conn, p.first);
    if (target > 0) {
      auto snap = store::ReadSnapshot(conn, target);
      if (snap && snap->Confirmed && snap->SchemaVersion >= cur)
        baseline = std::make_pair(target, std::move(snap->IntentJSON));
    }
  } catch (const std::exception& e) {
    logf("auto-revert failed: {}; snapshot {} stays pending until the next start", e.what(), p.snapshot);
    revertFailed_ = p;
    return;
  }

  if (!baseline) {
    logf(
        "auto-revert REFUSED: no confirmed baseline at schema v{} before snapshot {} \xE2\x80\x94 reverting further would "
        "cross a schema migration and drop config; leaving the current state applied",
        cur, p.snapshot);
    try {
      St.WithTx(db, [&](store::Tx& tx) {
        store::ConfirmSnapshot(tx, p.snapshot);
        store::AppendSnapshotLabel(tx, p.snapshot, " [revert-refused: pre-migration baseline]");
        CommitConfirm::Erase(tx);
      });
    } catch (const std::exception& e) {
      logf("auto-revert mark failed: {}", e.what());
    }
    return;
  }

  try {
    RestoreIntent(db, baseline->second);
    // An import wrote more than a snapshot holds (accounts, settings, the GeoIP cache):
    // those go back too when the revert goes back to before it.
    St.WithTx(db, [&](store::Tx& tx) {
      if (store::TakeBackImport(tx, baseline->first)) logf("auto-revert: the backup import's accounts and settings restored");
    });
  } catch (const std::exception& e) {
    logf("auto-revert restore failed: {}", e.what());
    revertFailed_ = p;
    return;
  }
  Result res;
  try {
    // The pass sees the window still open, so its snapshot waits until the mark below.
    res = passLocked(db, kRevertReason, false, Steps::kAll);
  } catch (const std::exception& e) {
    logf("auto-revert apply failed: {}", e.what());
    revertFailed_ = p;
    return;
  }
  try {
    St.WithTx(db, [&](store::Tx& tx) {
      auto reverted = store::FindSnapshot(tx, p.snapshot);
      const Json last{{"utc", store::nowUTC()},
                      {"reason", reverted ? reverted->Label : std::string()},
                      {"snapshot", baseline->first}};
      store::AppendSnapshotLabel(tx, p.snapshot, " [auto-reverted]");
      store::ConfirmSnapshot(tx, res.SnapshotID);
      CommitConfirm::Erase(tx);
      store::WriteMeta(tx, kLastRevertKey, MarshalJSON(last));
      // The trail says it too (and so the syslog copy): the change's own row stays, and this
      // one says what was taken back, to which snapshot and why.
      const Json detail{{"reason", last["reason"]},
                        {"restored_snapshot", baseline->first},
                        {"reverted_snapshot", p.snapshot},
                        {"why", "not confirmed within the commit-confirm window"}};
      store::AppendAudit(tx, {.Username = "system",
                              .Action = std::string(kAutoRevertAction),
                              .SrcIP = "",
                              .TsUTC = store::nowUTC(),
                              .Detail = MarshalJSON(detail)});
    });
  } catch (const std::exception& e) {
    logf("auto-revert mark failed: {}", e.what());
    revertFailed_ = p;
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
  auto conn = St.DB();
  auto p = CommitConfirm::Load(conn);
  return p ? std::make_pair(true, p->snapshot) : std::make_pair(false, int64_t{0});
}

ConfirmState Applier::StoredConfirm() {
  ConfirmState out;
  auto conn = St.DB();
  if (auto p = CommitConfirm::Load(conn)) {
    out.pending = true;
    out.snapshot = p->snapshot;
    const int64_t minutes = store::CommitConfirmMinutes(conn);
    if (auto snap = store::FindSnapshot(conn, p->snapshot)) {
      out.reason = snap->Label;
      if (auto created = ParseRFC3339(snap->CreatedUTC))
        out.expiresUTC =
            FormatRFC3339(*created + std::chrono::duration_cast<Clock::duration>(ConfirmMinute * std::max<int64_t>(minutes, 0)));
    }
  }
  if (auto last = store::ReadMeta(conn, kLastRevertKey)) {
    const Json doc = Json::parse(*last, nullptr, false);
    if (doc.is_object() && doc.value("utc", Json()).is_string() && doc.value("reason", Json()).is_string() &&
        doc.value("snapshot", Json()).is_number_integer())
      out.lastRevert = ConfirmState::Revert{doc["utc"].get<std::string>(), doc["reason"].get<std::string>(),
                                            doc["snapshot"].get<int64_t>()};
  }
  return out;
}

bool Applier::ConfirmTimerRunning() {
  std::lock_guard lk(mu_);
  return cc_.TimerRunning();
}

void Applier::ResumeCommitConfirm(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  followMarkerLocked(ctx, Follow::kStart, std::nullopt);
}

void Applier::WatchStoredConfirm(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  followMarkerLocked(ctx, Follow::kWatch, std::nullopt);
}

void Applier::followMarkerLocked(const Ctx& ctx, Follow why, const std::optional<CommitConfirm::Pending>& expired) {
  std::optional<CommitConfirm::Pending> p;
  std::optional<store::SnapshotSummary> row;
  int64_t newer = 0;
  int64_t minutes = 0;
  std::string firstCreated;
  try {
    auto conn = St.DB();
    p = CommitConfirm::Load(conn);
    if (p) {
      row = store::FindSnapshot(conn, p->snapshot);
      if (auto first = store::FindSnapshot(conn, p->first)) firstCreated = first->CreatedUTC;
      newer = store::NewestConfirmedApplyAfter(conn, p->snapshot);
      // A window a pass chose over the stored setting keeps its length.
      minutes = p->minutes > 0 ? p->minutes : store::CommitConfirmMinutes(conn);
    }
  } catch (const std::exception& e) {
    // Left as it is: the next look (a later watch, or the next start) tries again.
    logf("commit-confirm: reading the pending state failed: {}", e.what());
    return;
  }

  // The window this process runs, or the one whose timer just ran out.
  const std::optional<CommitConfirm::Pending> mine = why == Follow::kExpiry ? expired : cc_.Current();
  if (!p) {
    if (mine) {
      cc_.Clear();
      logf("commit-confirm: snapshot {} was settled by another process; its window ends without a revert",
           mine->snapshot);
    }
    return;
  }
  if (mine && *mine == *p) {
    if (why == Follow::kExpiry) revertLocked(*p);
    return;  // a watch: the window already runs
  }
  const bool foreign = why != Follow::kStart;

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
  if (!row || row->Confirmed == 1 || newer > 0) {
    cc_.Clear();
    if (settle("clearing the pending state", [](store::Tx& tx) { CommitConfirm::Erase(tx); }))
      logf("commit-confirm: pending snapshot {} is older than the confirmed state; cleared without a revert",
           p->snapshot);
    return;
  }
  // Switched off since: nothing can run the window out, so the change stands.
  if (minutes <= 0) {
    cc_.Clear();
    if (settle("confirming", [&](store::Tx& tx) { CommitConfirm::ConfirmRows(tx, *p); }))
      logf("commit-confirm: switched off (commit_confirm_minutes {}); snapshot {} confirmed", minutes, p->snapshot);
    return;
  }

  // The clock may have jumped while no process ran (no hardware clock before time sync, an
  // operator setting it): the time left is never more than the window's own length, and a
  // window whose times do not parse, or whose newest snapshot predates its first, has no
  // length to wait out.
  const auto window = std::chrono::duration_cast<Clock::duration>(ConfirmMinute * minutes);
  const auto created = ParseRFC3339(row->CreatedUTC);
  // (the first snapshot's row may be gone; the window is then measured from the newest)
  const auto opened = p->first == p->snapshot || firstCreated.empty() ? created : ParseRFC3339(firstCreated);
  const bool sane = created && opened && *opened <= *created;
  const auto now = Now();
  const auto deadline = sane ? std::min(*created + window, now + window) : now;
  if (!sane || now > deadline) {
    // A revert of this marker failed here already: the watch does not retry it every pass.
    if (why == Follow::kWatch && revertFailed_ == p) return;
    cc_.Clear();
    if (foreign)
      logf("commit-confirm: window for snapshot {} (written by another process) already expired \xE2\x80\x94 "
           "auto-reverting",
           p->snapshot);
    else
      logf("commit-confirm: window for snapshot {} already expired across a restart \xE2\x80\x94 auto-reverting",
           p->snapshot);
    revertLocked(*p);
    return;
  }
  const auto left = std::chrono::round<std::chrono::seconds>(deadline - now);
  cc_.Arm(*p, deadline - now);
  if (foreign)
    logf("commit-confirm: snapshot {} written by another process awaits confirmation; armed for {}", p->snapshot,
         FormatDuration(left));
  else
    logf("commit-confirm: re-arming pending snapshot {} for {} after restart", p->snapshot, FormatDuration(left));
}

void Applier::RestoreIntent(const Ctx& ctx, std::string_view intent_json) { St.RestoreFromJSON(ctx, intent_json); }

Result Applier::Rollback(const Ctx& ctx, int64_t snapshot_id) {
  std::lock_guard lk(mu_);
  std::optional<store::StoredSnapshot> snap;
  {
    auto conn = St.DB();
    snap = store::ReadSnapshot(conn, snapshot_id);
  }
  if (!snap) throw Error("sql: no rows in result set");
  const int64_t snapVer = snap->SchemaVersion;
  const int64_t cur = St.SchemaVersionInt();
  if (snapVer < cur)
    throw Error(fmt::format(
        "refusing rollback: snapshot {} was taken under schema v{} but this box is at schema v{} \xE2\x80\x94 rolling back "
        "across a schema migration would silently drop configuration created since the upgrade. Blocked to protect that "
        "config",
        snapshot_id, snapVer, cur));
  // Under the mutex from restore to pass, so no other pass or revert lands in between.
  RestoreIntent(ctx, snap->IntentJSON);
  return passLocked(ctx, "rollback", true, Steps::kAll);
}

Result Applier::Reconcile(const Ctx& ctx) { return pass(ctx, "reconcile-on-start", false, Steps::kAll); }

}  // namespace brx::apply
