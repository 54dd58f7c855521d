#include "api/shared.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "api/audit.h"
#include "api/capacity_guard.h"
#include "api/gate.h"
#include "api/validate.h"
#include "capacity/capacity.h"
#include "common/error.h"
#include "common/strings.h"
#include "store/feeds.h"

namespace brx::api {

Shared::Shared(store::Store& st, apply::Applier& app, LogFn log, Capabilities caps)
    : St(st), App(app), Log(std::move(log)), Caps(std::move(caps)) {}

std::string Shared::clientIP(const Call& c) {
  std::string_view a = c.peer.address;
  // An IPv4 client of a dual-stack socket is the IPv4 address, as everywhere else it is logged.
  if (a.substr(0, 7) == "::ffff:" && a.find('.') != std::string_view::npos) a.remove_prefix(7);
  return std::string(a);
}

std::string Shared::getMeta(std::string_view key, std::string_view def) {
  try {
    auto v = St.GetMeta(key);
    if (v && !v->empty()) return *v;
  } catch (const std::exception&) {
  }
  return std::string(def);
}

// ---- the audit trail ----------------------------------------------------------------

namespace {
bool audited(const Call& c) { return c.route && !c.route->audit.empty(); }
}  // namespace

void Shared::audit(SignInKey, const std::string& user, const std::string& action, const std::string& ip,
                   const Json& detail) {
  const std::string who = CleanAuditName(user);
  try {
    if (auto e = AuditEntryOf(who, action, ip, detail)) store::RecordAudit(Ctx(), St, *e);
  } catch (const std::exception&) {
    // A lost audit row never stops the operation that asked for it.
  }
  Log("audit: " + who + " " + action);
}

int64_t Shared::audit(store::Tx& tx, const Call& c, const Json& detail) {
  if (!audited(c)) return 0;
  try {
    if (auto e = AuditEntryOf(CleanAuditName(c.User()), c.route->audit, clientIP(c), detail))
      return store::AppendAudit(tx, *e);
  } catch (const std::exception&) {
    // The row is lost, the change it records still commits.
  }
  return 0;
}

void Shared::auditLogged(const Call& c) {
  if (audited(c)) Log("audit: " + CleanAuditName(c.User()) + " " + c.route->audit);
}

// ---- the blocklist capacity guard ---------------------------------------------------

std::string Shared::capacityGuard(const std::vector<int64_t>& feedIDs) {
  if (feedIDs.empty()) return "";
  const int64_t ramMB = Caps.RAMProbe ? Caps.RAMProbe() : capacity::RAMMB();
  return CapacityRefusal(St, ramMB, getMeta("dns_active_domains", "0"), feedIDs);
}

std::vector<int64_t> Shared::feedIDsInCategories(const std::vector<std::string>& categories) {
  try {
    return store::OffCatalogFeedsIn(St, categories);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- the change path ------------------------------------------------------------------

// What became of a gated change: in force (with the service steps that failed in it), or
// refused with the operator sentence, either taken back whole (its audit row with it) or
// still stored.
struct Shared::Gated {
  std::optional<std::string> refusal{};
  bool takenBack = false;
  std::vector<apply::StepFailure> failedSteps{};
};

std::unique_lock<std::mutex> Shared::lockMutation() {
  std::unique_lock<std::mutex> lock(mutationMu_);
  // A change that waited out the stop's start would only be cut off part way.
  if (stopping_) throw Error("shutting down", ErrorKind::Unavailable);
  return lock;
}

Shared::Gated Shared::applyChecked(const ApplyReason& why, const ChangeUndo& undo) {
  if (why.Empty()) return {};
  apply::Reason pass(std::string(why.text), why.Has(Effect::Risky));
  pass.window = why.window;
  // Not the request's context: once a change is stored, its apply and any undo run to the
  // end even when the client has gone.
  const Ctx detached;
  std::exception_ptr failure;
  Gated out;
  try {
    out.failedSteps = App.Apply(detached, pass).FailedSteps;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (why.Has(Effect::RefetchFeeds) && Caps.RefetchFeeds) Caps.RefetchFeeds();
    if (why.Has(Effect::KickBlocklist) && Caps.KickDNSFeeds) Caps.KickDNSFeeds();
    return out;
  }
  out.failedSteps.clear();

  const bool undoTried = !undo.Empty();
  std::string restoreErr, reapplyErr;
  if (undoTried) {
    try {
      undo.Restore(St, detached);
    } catch (const std::exception& e) {
      restoreErr = e.what();
    }
    // Re-applied even when the restore failed: the box then runs what is stored.
    try {
      App.Apply(detached, apply::Reason::AfterFailed(pass));
    } catch (const std::exception& e) {
      reapplyErr = e.what();
    }
  }
  out.takenBack = undoTried && restoreErr.empty();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& applyErr) {
    if (undoTried && restoreErr.empty() && reapplyErr.empty())
      Log(std::string("mutation rejected (apply failed, intent rolled back): ") + applyErr.what());
    else
      Log(fmt::format("mutation rejected (apply failed, rollback {}): {}",
                      !undoTried            ? "not possible"
                      : !restoreErr.empty() ? "failed: " + restoreErr
                                            : "apply failed: " + reapplyErr,
                      applyErr.what()));
    out.refusal = GateFailureText(applyErr, undoTried, restoreErr, reapplyErr);
  }
  return out;
}

void Shared::runTriggers(uint8_t triggers) {
  auto has = [&](Trigger t) { return (triggers & static_cast<uint8_t>(t)) != 0; };
  if (has(Trigger::KickFeeds) && Caps.KickDNSFeeds) Caps.KickDNSFeeds();
  if (has(Trigger::ReloadFilter) && Caps.ApplyFilterConfig) Caps.ApplyFilterConfig();
  if (has(Trigger::KickScheduler) && Caps.KickScheduler) Caps.KickScheduler();
}

namespace {
// A write the database refused for what it holds (a constraint) is the caller's input, told
// in the operator's words; any other failure (a disk error, a damaged file) stays the box's.
Error refusedWrite(const std::exception& e) {
  std::string text = humanizeErr(e);
  const bool input = text != e.what();
  return Error(std::move(text), input ? ErrorKind::BadInput : ErrorKind::Internal);
}
}  // namespace

std::vector<apply::StepFailure> Shared::change(const Call& c, StoredChange ch) {
  // Its own workers keep such work apart; the lock is only for what it stores.
  if (ch.applying.kind_ == Applying::Kind::Beside) ch.applying.run_();
  auto lock = lockMutation();
  auto failed = changeLocked(c, ch);
  lock.unlock();
  runTriggers(ch.triggers);
  return failed;
}

std::vector<apply::StepFailure> Shared::changeLocked(const Call& c, StoredChange& ch) {
  if (ch.check) ch.check();
  const Applying& a = ch.applying;
  if (a.kind_ == Applying::Kind::Action) a.run_();
  ChangeUndo undo;
  bool storedAny = true;
  // Until the change is in force its row is not copied to syslog; taken inside the
  // transaction, so the forwarder can never read the row before the hold.
  std::optional<store::AuditHold> hold;
  try {
    // Not the request's context: a change once begun is stored whole or not at all.
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      store::ChangeTx change(tx);
      if (ch.write) ch.write(change, undo);
      if (ch.storedAny) storedAny = ch.storedAny();
      // A change with nothing to take back stays stored whatever its apply does, and so does
      // its row; otherwise the undo takes the row back with the change.
      const bool undoable = !undo.Empty();
      if (const int64_t row = audit(tx, c, ch.detailAfter ? ch.detailAfter() : ch.detail); row > 0) {
        hold.emplace(St, row);
        if (undoable) undo.DropRow("audit_log", row);
      }
    });
  } catch (const Error& e) {
    if (e.Kind() != ErrorKind::Internal) throw;
    throw refusedWrite(e);
  } catch (const std::exception& e) {
    throw refusedWrite(e);
  }
  Gated gated;
  if (storedAny && a.kind_ == Applying::Kind::Gate) gated = applyChecked(a.reason_, undo);
  if (storedAny && a.kind_ == Applying::Kind::Decided) gated = applyChecked(a.decide_(), undo);
  if (!gated.takenBack) auditLogged(c);
  if (gated.refusal) throw Error(*gated.refusal, ErrorKind::Refused);
  return std::move(gated.failedSteps);
}

}  // namespace brx::api
