// The apply gate: every stored change goes through the applier; one the box cannot carry
// is taken back and the previous configuration applied again, all under the mutation lock
// and on a context of its own, so a client that goes away mid-request cancels nothing.
#include "api/gate.h"

#include <utility>

#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "api/shared.h"
#include "api/validate.h"
#include "common/error.h"

namespace brx::api {

namespace {

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void ChangeUndo::KeepRows(store::SqlRunner& db, std::string_view table, std::string_view column,
                          const store::SqlValue& value) {
  Rows r{std::string(table), std::string(column), value, {}, {}};
  std::string sql = "SELECT rowid,* FROM " + quoteIdent(table);
  if (!column.empty()) sql += " WHERE " + quoteIdent(column) + "=?";
  try {
    SQLite::Statement q(db.Raw(), sql);
    if (!column.empty()) {
      if (const auto* i = std::get_if<int64_t>(&value)) q.bind(1, *i);
      else if (const auto* s = std::get_if<std::string>(&value)) q.bind(1, *s);
      else q.bind(1);
    }
    for (int k = 0; k < q.getColumnCount(); ++k) r.names.emplace_back(q.getColumnName(k));
    while (q.executeStep()) {
      store::SqlRow row;
      for (int k = 0; k < q.getColumnCount(); ++k) {
        const auto col = q.getColumn(k);
        if (col.isNull()) row.emplace_back(nullptr);
        else if (col.isInteger()) row.emplace_back(static_cast<int64_t>(col.getInt64()));
        else row.emplace_back(col.getString());  // a REAL keeps its text, which the column reads back
      }
      r.rows.push_back(std::move(row));
    }
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
  rows_.push_back(std::move(r));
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
  std::optional<std::string> v;
  if (auto r = db.QueryRow("SELECT value FROM schema_meta WHERE key=?", {std::string(key)})) v = store::AsText((*r)[0]);
  meta_.push_back({std::string(key), std::move(v)});
}

void ChangeUndo::Restore(store::Store& st, const Ctx& ctx) const {
  if (intent_) st.SaveIntent(ctx, *intent_);
  if (rows_.empty() && added_.empty() && meta_.empty()) return;
  st.WithTx(ctx, [&](store::Tx& tx) {
    for (auto it = added_.rbegin(); it != added_.rend(); ++it)
      tx.Exec("DELETE FROM " + quoteIdent(it->table) + " WHERE rowid BETWEEN ? AND ?", {it->first, it->last});
    for (const auto& r : rows_) {
      // Rows that match now but did not before are the change's own: they go first, so a
      // restored row never meets them in a unique index.
      std::string keep;
      for (const auto& row : r.rows) keep += (keep.empty() ? "" : ",") + std::to_string(store::AsInt(row[0]));
      std::string del = "DELETE FROM " + quoteIdent(r.table) + " WHERE ";
      del += r.column.empty() ? "1" : quoteIdent(r.column) + "=?";
      if (!keep.empty()) del += " AND rowid NOT IN (" + keep + ")";
      tx.Exec(del, r.column.empty() ? store::SqlArgs{} : store::SqlArgs{r.value});

      // Rows put back in place by rowid: an UPDATE keeps every row that references them.
      std::string sets, names, marks;
      for (size_t k = 1; k < r.names.size(); ++k) {
        sets += (k > 1 ? "," : "") + quoteIdent(r.names[k]) + "=?";
        names += "," + quoteIdent(r.names[k]);
        marks += ",?";
      }
      const std::string upd = "UPDATE " + quoteIdent(r.table) + " SET " + sets + " WHERE rowid=?";
      const std::string ins = "INSERT INTO " + quoteIdent(r.table) + " (rowid" + names + ") VALUES (?" + marks + ")";
      for (const auto& row : r.rows) {
        store::SqlArgs args(row.begin() + 1, row.end());
        args.push_back(row[0]);
        if (r.names.size() > 1 && tx.Exec(upd, args) > 0) continue;
        tx.Exec(ins, store::SqlArgs(row.begin(), row.end()));
      }
    }
    for (const auto& m : meta_) {
      if (m.value) tx.Exec(store::kMetaUpsertSQL, {m.key, *m.value});
      else tx.Exec("DELETE FROM schema_meta WHERE key=?", {m.key});
    }
  });
}

std::string GateFailureText(std::string_view applyErr, bool undoTried, std::string_view restoreErr,
                            std::string_view reapplyErr) {
  if (undoTried && restoreErr.empty() && reapplyErr.empty()) return humanizeErr(applyErr);
  const std::string what =
      IsRulesetRefusal(applyErr)
          ? std::string("The change did not apply \xe2\x80\x94 the resulting firewall ruleset was invalid and was rejected.")
          : fmt::format("The change did not apply: {}.", applyErr);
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

std::optional<std::string> Shared::applyChecked(const ApplyReason& why, const ChangeUndo* undo) {
  if (why.Empty()) return std::nullopt;
  const apply::Reason pass(std::string(why.text), why.Has(Effect::Risky));
  // Not the request's context: once a change is stored, its apply and any undo run to the
  // end even when the client has gone.
  const Ctx detached;
  std::string applyErr;
  try {
    App.Apply(detached, pass);
  } catch (const std::exception& e) {
    applyErr = e.what();
  }
  if (applyErr.empty()) {
    if (why.Has(Effect::RefetchFeeds) && gate_.RefetchFeeds) gate_.RefetchFeeds();
    if (why.Has(Effect::KickBlocklist) && gate_.KickDNSFeeds) gate_.KickDNSFeeds();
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
  if (undoTried && restoreErr.empty() && reapplyErr.empty())
    Log("mutation rejected (apply failed, intent rolled back): " + applyErr);
  else
    Log(fmt::format("mutation rejected (apply failed, rollback {}): {}",
                    !undoTried ? "not possible" : !restoreErr.empty() ? "failed: " + restoreErr : "apply failed: " + reapplyErr,
                    applyErr));
  return GateFailureText(applyErr, undoTried, restoreErr, reapplyErr);
}

}  // namespace brx::api
