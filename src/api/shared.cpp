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

void Shared::setMeta(std::string_view key, std::string_view value) {
  try {
    St.SetMeta(key, value);
  } catch (const std::exception&) {
    // Callers go on without the value stored.
  }
}

// ---- the audit trail ----------------------------------------------------------------

namespace {
bool audited(const Call& c) { return c.route && !c.route->audit.empty(); }
}  // namespace

void Shared::audit(const std::string& user, const std::string& action, const std::string& ip, const Json& detail) {
  const std::string who = CleanAuditName(user);
  try {
    if (auto e = AuditEntryOf(who, action, ip, detail)) store::RecordAudit(Ctx(), St, *e);
  } catch (const std::exception&) {
    // A lost audit row never stops the operation that asked for it.
  }
  Log("audit: " + who + " " + action);
}

void Shared::audit(const Call& c, const Json& detail) {
  if (!audited(c)) return;
  audit(c.User(), c.route->audit, clientIP(c), detail);
}

void Shared::audit(store::Tx& tx, const Call& c, const Json& detail) {
  if (!audited(c)) return;
  try {
    if (auto e = AuditEntryOf(CleanAuditName(c.User()), c.route->audit, clientIP(c), detail))
      store::AppendAudit(tx, *e);
  } catch (const std::exception&) {
    // The row is lost, the change it records still commits.
  }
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

std::unique_lock<std::mutex> Shared::lockMutation() {
  std::unique_lock<std::mutex> lock(mutationMu_);
  // A change that waited out the stop's start would only be cut off part way.
  if (stopping_) throw Error("shutting down", ErrorKind::Unavailable);
  return lock;
}

std::optional<std::string> Shared::applyChecked(const ApplyReason& why, const ChangeUndo* undo,
                                                std::vector<apply::StepFailure>* failedSteps) {
  if (why.Empty()) return std::nullopt;
  const apply::Reason pass(std::string(why.text), why.Has(Effect::Risky));
  // Not the request's context: once a change is stored, its apply and any undo run to the
  // end even when the client has gone.
  const Ctx detached;
  std::exception_ptr failure;
  std::vector<apply::StepFailure> failed;
  try {
    failed = App.Apply(detached, pass).FailedSteps;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (failedSteps) *failedSteps = std::move(failed);
    if (why.Has(Effect::RefetchFeeds) && Caps.RefetchFeeds) Caps.RefetchFeeds();
    if (why.Has(Effect::KickBlocklist) && Caps.KickDNSFeeds) Caps.KickDNSFeeds();
    return std::nullopt;
  }

  const bool undoTried = undo && !undo->Empty();
  std::string restoreErr, reapplyErr;
  if (undoTried) {
    try {
      undo->Restore(St, detached);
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
    return GateFailureText(applyErr, undoTried, restoreErr, reapplyErr);
  }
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
  auto lock = lockMutation();
  auto failed = changeLocked(c, ch);
  lock.unlock();
  runTriggers(ch.triggers);
  return failed;
}

std::vector<apply::StepFailure> Shared::changeLocked(const Call& c, StoredChange& ch) {
  if (ch.check) ch.check();
  ChangeUndo undo;
  try {
    // Not the request's context: a change once begun is stored whole or not at all.
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      if (ch.write) ch.write(tx, undo);
      audit(tx, c, ch.detail);
    });
  } catch (const Error& e) {
    if (e.Kind() != ErrorKind::Internal) throw;
    throw refusedWrite(e);
  } catch (const std::exception& e) {
    throw refusedWrite(e);
  }
  auditLogged(c);
  std::vector<apply::StepFailure> failed;
  if (auto err = applyChecked(ch.reason, &undo, &failed)) throw Error(*err, ErrorKind::Refused);
  return failed;
}

}  // namespace brx::api
