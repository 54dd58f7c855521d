// Commit-confirm: a risky operator pass stays unconfirmed until Confirm; when its window
// runs out the last confirmed snapshot is restored and applied again. The snapshot that
// awaits confirmation is also named in schema_meta, so only an operator's confirm (or the
// revert) ends it: restarts, internal passes and nightly snapshots leave it pending.
#include <condition_variable>

#include "apply/applier.h"
#include "common/error.h"
#include "common/gofmt.h"
#include "common/timefmt.h"

namespace brx::apply {

namespace {

constexpr const char* kRevertReason = "commit-confirm-auto-revert";

std::optional<int64_t> parseID(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(s);
}

}  // namespace

void Applier::clearPendingKey(store::Tx& tx, int64_t snapshot_id) {
  tx.Exec("DELETE FROM schema_meta WHERE key=? AND value=?", {std::string(kPendingConfirmKey), std::to_string(snapshot_id)});
}

void Applier::armCommitConfirm(int64_t minutes, int64_t snapshot_id) {
  armCommitConfirmDur(ConfirmMinute * minutes, snapshot_id);
}

void Applier::armCommitConfirmDur(std::chrono::nanoseconds d, int64_t snapshot_id) {
  if (cc_) cc_->stop.request_stop();  // superseded; its row stays unconfirmed
  timers_.remove_if([](const Timer& t) { return t.done->load(); });

  const uint64_t gen = ++ccGeneration_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread th([this, gen, d, done](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, stop, d, [] { return false; });
    if (!stop.stop_requested()) onExpiry(gen, stop);
    done->store(true);
  });
  cc_ = Pending{gen, snapshot_id, th.get_stop_source()};
  timers_.push_back(Timer{std::move(th), done});
}

void Applier::onExpiry(uint64_t generation, std::stop_token stop) {
  int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (!cc_ || cc_->generation != generation) return;
    id = cc_->snapshot;
    cc_.reset();
  }
  autoRevert(Ctx(std::move(stop)), id);
}

void Applier::autoRevert(const Ctx& ctx, int64_t pending_id) {
  const Ctx db;  // database work is never cut short
  logf("commit-confirm expired: auto-reverting snapshot {}", pending_id);
  const int64_t cur = St.SchemaVersionInt();

  std::optional<std::pair<int64_t, std::string>> baseline;
  try {
    auto row = St.DB().QueryRow(
        "SELECT id, intent_json FROM config_snapshot WHERE confirmed=1 AND id<? AND COALESCE(schema_version,0)>=? "
        "ORDER BY id DESC LIMIT 1",
        {pending_id, cur});
    if (row) baseline = std::make_pair(store::AsInt((*row)[0]), store::AsText((*row)[1]));
  } catch (const std::exception&) {
  }

  if (!baseline) {
    logf(
        "auto-revert REFUSED: no confirmed baseline at schema v{} before snapshot {} \xE2\x80\x94 reverting further would "
        "cross a schema migration and drop config; leaving the current state applied",
        cur, pending_id);
    try {
      St.WithTx(db, [&](store::Tx& tx) {
        tx.Exec("UPDATE config_snapshot SET confirmed=1, label=COALESCE(label,'') || ? WHERE id=?",
                {std::string(" [revert-refused: pre-migration baseline]"), pending_id});
        clearPendingKey(tx, pending_id);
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
  try {
    pass(ctx, kRevertReason, false);
  } catch (const std::exception& e) {
    logf("auto-revert apply failed: {}", e.what());
    return;
  }
  try {
    St.WithTx(db, [&](store::Tx& tx) {
      tx.Exec("UPDATE config_snapshot SET label=COALESCE(label,'') || ? WHERE id=?",
              {std::string(" [auto-reverted]"), pending_id});
      clearPendingKey(tx, pending_id);
    });
  } catch (const std::exception& e) {
    logf("auto-revert mark failed: {}", e.what());
  }
  logf("auto-revert complete: restored snapshot {}", baseline->first);
}

bool Applier::Confirm(const Ctx& ctx) {
  std::optional<Pending> p;
  {
    std::lock_guard lk(mu_);
    p.swap(cc_);
  }
  if (!p) return false;
  p->stop.request_stop();
  St.WithTx(ctx, [&](store::Tx& tx) {
    tx.Exec("UPDATE config_snapshot SET confirmed=1 WHERE id=?", {p->snapshot});
    clearPendingKey(tx, p->snapshot);
  });
  return true;
}

std::pair<bool, int64_t> Applier::PendingConfirm() {
  std::lock_guard lk(mu_);
  if (!cc_) return {false, 0};
  return {true, cc_->snapshot};
}

void Applier::ResumeCommitConfirm(const Ctx& ctx) {
  std::optional<int64_t> id;
  try {
    if (auto v = St.GetMeta(kPendingConfirmKey)) id = parseID(*v);
  } catch (const std::exception&) {
  }
  if (!id) return;

  std::optional<store::SqlRow> row;
  try {
    row = St.DB().QueryRow("SELECT confirmed, created_utc FROM config_snapshot WHERE id=?", {*id});
  } catch (const std::exception&) {
    return;
  }
  if (!row || store::AsInt((*row)[0]) == 1) {
    // Confirmed by other means, or the row is gone: nothing waits any more.
    try {
      St.WithTx(ctx, [&](store::Tx& tx) { clearPendingKey(tx, *id); });
    } catch (const std::exception&) {
    }
    return;
  }

  int64_t minutes = 0;
  try {
    if (auto m = St.DB().QueryRow("SELECT commit_confirm_minutes FROM system_settings WHERE id=1")) minutes = store::AsInt((*m)[0]);
  } catch (const std::exception&) {
    minutes = 0;
  }
  auto created = ParseRFC3339(store::AsText((*row)[1]));
  if (minutes <= 0 || !created) return;

  const auto deadline = *created + std::chrono::duration_cast<Clock::duration>(ConfirmMinute * minutes);
  const auto now = Now();
  if (now > deadline) {
    logf("commit-confirm: window for snapshot {} already expired across a restart \xE2\x80\x94 auto-reverting", *id);
    autoRevert(ctx, *id);
    return;
  }
  const auto left = std::chrono::round<std::chrono::seconds>(deadline - now);
  {
    std::lock_guard lk(mu_);
    armCommitConfirmDur(deadline - now, *id);
  }
  logf("commit-confirm: re-arming pending snapshot {} for {} after restart", *id, FormatDuration(left));
}

void Applier::RestoreIntent(const Ctx& ctx, std::string_view intent_json) { St.RestoreFromJSON(ctx, intent_json); }

Result Applier::Rollback(const Ctx& ctx, int64_t snapshot_id) {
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
  RestoreIntent(ctx, store::AsText((*row)[0]));
  return pass(ctx, "rollback", true);
}

Result Applier::Reconcile(const Ctx& ctx) { return pass(ctx, "reconcile-on-start", false); }

}  // namespace brx::apply
