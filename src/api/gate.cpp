// The apply gate: every stored change goes through the applier; one the box cannot carry
// is taken back and the previous configuration applied again, all under the mutation lock
// and on a context of its own, so a client that goes away mid-request cancels nothing.
#include "api/gate.h"

#include <exception>
#include <utility>

#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "api/shared.h"
#include "api/validate.h"
#include "common/error.h"
#include "store/kept_rows.h"
#include "store/meta.h"

namespace brx::api {

void ChangeUndo::KeepRows(store::SqlRunner& db, std::string_view table, std::string_view column,
                          const store::SqlValue& value) {
  rows_.push_back(store::CopyRows(db, table, column, value));
}

void ChangeUndo::DropRow(std::string_view table, int64_t rowid) {
  if (!added_.empty() && added_.back().table == table && added_.back().last < INT64_MAX &&
      added_.back().last + 1 == rowid) {
    added_.back().last = rowid;
    return;
  }
  added_.push_back({std::string(table), rowid, rowid});
}

void ChangeUndo::KeepMeta(store::SqlRunner& db, std::string_view key) {
  meta_.push_back({std::string(key), store::ReadMeta(db, key)});
}

void ChangeUndo::Restore(store::Store& st, const Ctx& ctx) const {
  if (intent_) st.SaveIntent(ctx, *intent_);
  if (rows_.empty() && added_.empty() && meta_.empty()) return;
  st.WithTx(ctx, [&](store::Tx& tx) {
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) store::DeleteRowids(tx, it->table, it->first, it->last);
    for (const auto& r : rows_) store::PutRowsBack(tx, r);
    for (const auto& m : meta_) {
      if (m.value) store::WriteMeta(tx, m.key, *m.value);
      else store::DeleteMeta(tx, m.key);
    }
  });
}

std::string GateFailureText(const std::exception& applyErr, bool undoTried, std::string_view restoreErr,
                            std::string_view reapplyErr) {
  if (undoTried && restoreErr.empty() && reapplyErr.empty()) return humanizeErr(applyErr);
  const std::string what = IsRulesetRefusal(applyErr) ? std::string(kRulesetRefusedText)
                                                      : fmt::format("The change did not apply: {}.", applyErr.what());
  if (!undoTried)
    return what +
           " There was no earlier configuration to go back to: the stored configuration still holds the change, and the "
           "box runs what the failed apply left. Correct or remove the entry and apply again.";
  if (!restoreErr.empty())
    return what + fmt::format(
                      " Taking the change back failed too ({}): the stored configuration still holds the change, and "
                      "the box runs what the failed apply left. Correct or remove the entry and apply again.",
                      restoreErr);
  return what + fmt::format(
                    " The change was taken back out of the stored configuration, but applying the previous "
                    "configuration failed too ({}): the box may run a partial configuration until the next "
                    "successful apply.",
                    reapplyErr);
}

std::unique_lock<std::mutex> Shared::lockMutation() { return std::unique_lock<std::mutex>(mutationMu_); }

void AddFailedSteps(Json& reply, const std::vector<apply::StepFailure>& failed) {
  if (failed.empty()) return;
  Json list = Json::array();
  for (const auto& f : failed) {
    Json o = Json::object();
    o["step"] = f.step;
    o["error"] = f.error;
    list.push_back(std::move(o));
  }
  reply["failed_steps"] = std::move(list);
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
                      !undoTried           ? "not possible"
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
