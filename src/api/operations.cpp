// Operations that drive the apply pipeline directly: apply the current intent, confirm or
// ask after a pending commit-confirm, roll back to a snapshot, the panic switch, making an
// automatic block permanent, and the factory-reset pointer. Failures answer 500 with the
// error's own text; the changes that store something hold the mutation lock through their
// apply, and a promotion goes through the apply gate.
#include <utility>

#include <boost/beast/http.hpp>

#include "api/backup.h"
#include "api/gate.h"
#include "api/server.h"
#include "common/error.h"

namespace brx::api {

namespace {

void replyFailure(Call& c, const std::exception& e) { writeErr(c.res, status::internal_server_error, e.what()); }

}  // namespace

void Server::auditCall(const Call& c, const std::string& action, const Json& detail) {
  const auto* s = sessionFrom(c);
  audit(s ? s->Username : "", action, clientIP(c), detail);
}

// Applies run on a context of their own: once started, a pass runs to its end even when
// the client goes away, so the box is never left half-way through one.

void Server::handleApply(Call& c) {
  apply::Result r;
  try {
    r = App.Apply(Ctx(), "manual apply via API");
  } catch (const std::exception& e) {
    return replyFailure(c, e);
  }
  Json o = Json::object();
  o["confirmed"] = r.Confirmed;
  o["snapshot"] = r.SnapshotID;
  o["version"] = r.Version;
  writeJSON(c.res, status::ok, o);
}

void Server::handleConfirm(Call& c) {
  bool had = false;
  try {
    had = App.Confirm(Ctx());
  } catch (const std::exception& e) {
    return replyFailure(c, e);
  }
  Json detail = Json::object();
  detail["had_pending"] = had;
  auditCall(c, "commit.confirm", detail);
  Json o = Json::object();
  o["confirmed"] = had;
  writeJSON(c.res, status::ok, o);
}

// The store's marker, not this process's memory: a command-line apply may have opened or
// settled the window.
void Server::handlePendingConfirm(Call& c) {
  apply::ConfirmState st;
  try {
    st = App.StoredConfirm();
  } catch (const std::exception& e) {
    return replyFailure(c, e);
  }
  Json o = Json::object();
  o["pending"] = st.pending;
  o["snapshot"] = st.pending ? st.snapshot : 0;
  if (st.pending) {
    o["expires_utc"] = st.expiresUTC;
    o["reason"] = st.reason;
  }
  if (st.lastRevert)
    o["last_revert"] = Json{{"utc", st.lastRevert->utc}, {"reason", st.lastRevert->reason}, {"snapshot", st.lastRevert->snapshot}};
  writeJSON(c.res, status::ok, o);
}

void Server::handleRollback(Call& c) {
  const int64_t id = ParseRowID(c.id).value_or(0);
  Json detail = Json::object();
  detail["snapshot"] = id;
  auditCall(c, "config.rollback", detail);
  apply::Result r;
  {
    auto lock = lockMutation();
    try {
      r = App.Rollback(Ctx(), id);
    } catch (const std::exception& e) {
      return replyFailure(c, e);
    }
  }
  Json o = Json::object();
  o["restored_from"] = id;
  o["version"] = r.Version;
  writeJSON(c.res, status::ok, o);
}

void Server::handlePanic(Call& c) {
  // A switch that cuts the published services: only an explicit boolean moves it, so a
  // truncated or mistyped request can never switch it off behind the operator's back.
  std::optional<bool> on;
  try {
    const Json body = ParseJSON(c.req.body());
    if (body.is_object())
      if (auto it = body.find("on"); it != body.end() && it->is_boolean()) on = it->get<bool>();
  } catch (const std::exception&) {
  }
  if (!on) return writeErr(c.res, status::bad_request, "body must be {\"on\": true} or {\"on\": false}");

  Json detail = Json::object();
  detail["on"] = *on;
  auditCall(c, "panic.set", detail);
  {
    auto lock = lockMutation();
    try {
      St.DB().Exec("UPDATE system_settings SET panic_mode=? WHERE id=1", {int64_t(*on ? 1 : 0)});
      // The stored switch stays when the apply fails: the next successful apply carries it.
      App.Apply(Ctx(), "panic switch");
    } catch (const std::exception& e) {
      return replyFailure(c, e);
    }
  }
  Json o = Json::object();
  o["panic"] = *on;
  writeJSON(c.res, status::ok, o);
}

// Through the apply gate like every other change: a promotion the box cannot carry is
// taken back, so a 500 leaves the row as it was.
void Server::handlePromoteBlock(Call& c) {
  Json detail = Json::object();
  detail["id"] = c.id;
  auditCall(c, "blocked.promote", detail);
  const auto id = ParseRowID(c.id);
  auto lock = lockMutation();
  ChangeUndo undo;
  int changed = 0;
  try {
    if (id)
      St.WithTx(Ctx(), [&](store::Tx& tx) {
        undo.KeepRows(tx, "blocked_ip", "id", *id);
        changed = tx.Exec(
            "UPDATE blocked_ip SET source='manual', expires_utc=NULL, reason=COALESCE(reason,'')||' [promoted]' WHERE id=?",
            {*id});
      });
  } catch (const std::exception& e) {
    return replyFailure(c, e);
  }
  if (changed == 0) return writeErr(c.res, status::not_found, "blocked entry not found");
  if (auto err = applyChecked("manual block change", &undo))
    return writeErr(c.res, status::internal_server_error, *err);
  lock.unlock();
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, status::ok, o);
}

void Server::handleFactoryReset(Call& c) {
  auditCall(c, "factory.reset", Json::object());
  Json o = Json::object();
  o["note"] = "factory reset must be run from the console via brxctl factory-reset";
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
