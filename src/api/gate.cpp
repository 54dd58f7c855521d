// The apply gate: every stored change goes through the applier; one the box cannot carry
// is taken back and the previous configuration applied again, all under the mutation lock
// and on a context of its own, so a client that goes away mid-request cancels nothing.
#include "api/gate.h"

#include <exception>
#include <utility>

#include <boost/beast/http.hpp>

#include <fmt/format.h>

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
  if (Empty()) return;
  // One transaction: the change is taken back whole, its audit row with it, or not at all.
  st.WithTx(ctx, [&](store::Tx& tx) {
    if (intent_) store::SaveIntentIn(tx, *intent_);
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) store::DeleteRowids(tx, it->table, it->first, it->last);
    for (const auto& r : rows_) store::PutRowsBack(tx, r);
    for (const auto& m : meta_) {
      if (m.value)
        store::WriteMeta(tx, m.key, *m.value);
      else
        store::DeleteMeta(tx, m.key);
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
           " There was no earlier configuration to go back to: the stored configuration still holds the change, and "
           "the "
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

}  // namespace brx::api
