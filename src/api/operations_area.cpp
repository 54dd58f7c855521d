// Operations that drive the apply pipeline directly: apply the current intent, confirm or
// ask after a pending commit-confirm, roll back to a snapshot, the panic switch, making an
// automatic block permanent, and the factory-reset pointer. Failures answer 500 with the
// error's own text; the changes that store something hold the mutation lock through their
// apply, and a promotion goes through the apply gate.
#include <utility>

#include <boost/beast/http.hpp>

#include "api/backup.h"
#include "api/gate.h"
#include "api/area.h"
#include "api/operations_area.h"
#include "api/reply.h"
#include "common/error.h"
#include "store/blocks.h"
#include "store/system.h"

namespace brx::api {

OperationsArea::OperationsArea(AreaDeps& d) : sh_(d.sh), St(d.sh.St), App(d.sh.App) {}

std::vector<Route> OperationsArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using O = OperationsArea;
  return {
      {V::post, "/api/apply", A, "handleApply", On<&O::handleApply>},
      {V::post, "/api/confirm", A, "handleConfirm", On<&O::handleConfirm>, "commit.confirm"},
      {V::get, "/api/pending-confirm", S, "handlePendingConfirm", On<&O::handlePendingConfirm>},
      {V::post, "/api/rollback/{id}", A, "handleRollback", On<&O::handleRollback>, "config.rollback"},
      {V::get, "/api/snapshots", S, "handleSnapshots", On<&O::handleSnapshots>},
      {V::post, "/api/snapshots", A, "handleCreateSnapshot", On<&O::handleCreateSnapshot>, "config.snapshot"},
      {V::get, "/api/snapshots/{id}/export", A, "handleSnapshotExport", On<&O::handleSnapshotExport>},
      {V::get, "/api/backup/status", S, "handleBackupStatus", On<&O::handleBackupStatus>},
      {V::post, "/api/panic", A, "handlePanic", On<&O::handlePanic>, "panic.set"},
      {V::post, "/api/blocked/{id}/promote", A, "handlePromoteBlock", On<&O::handlePromoteBlock>, "blocked.promote"},
      {V::get, "/api/backup/export", A, "handleExport", On<&O::handleExport>},
      {V::post, "/api/backup/import", A, "handleImport", On<&O::handleImport>, "backup.import", kImportBodyLimit},
      {V::post, "/api/factory-reset", A, "handleFactoryReset", On<&O::handleFactoryReset>, "factory.reset"},
  };
}

// Applies run on a context of their own: once started, a pass runs to its end even when
// the client goes away, so the box is never left half-way through one.

void OperationsArea::handleApply(Call& c) {
  apply::Result r;
  try {
    r = App.Apply(Ctx(), "manual apply via API");
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  Json o = Json::object();
  o["confirmed"] = r.Confirmed;
  o["snapshot"] = r.SnapshotID;
  o["version"] = r.Version;
  writeJSON(c.res, status::ok, o);
}

void OperationsArea::handleConfirm(Call& c) {
  bool had = false;
  try {
    had = App.Confirm(Ctx());
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  Json detail = Json::object();
  detail["had_pending"] = had;
  sh_.audit(c, detail);
  Json o = Json::object();
  o["confirmed"] = had;
  writeJSON(c.res, status::ok, o);
}

// The store's marker, not this process's memory: a command-line apply may have opened or
// settled the window.
void OperationsArea::handlePendingConfirm(Call& c) {
  const apply::ConfirmState st = App.StoredConfirm();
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

void OperationsArea::handleRollback(Call& c) {
  const int64_t id = ParseRowID(c.id).value_or(0);
  Json detail = Json::object();
  detail["snapshot"] = id;
  apply::Result r;
  {
    auto lock = sh_.lockMutation();
    try {
      r = App.Rollback(Ctx(), id);
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
  }
  sh_.audit(c, detail);
  Json o = Json::object();
  o["restored_from"] = id;
  o["version"] = r.Version;
  writeJSON(c.res, status::ok, o);
}

void OperationsArea::handlePanic(Call& c) {
  // A switch that cuts the published services: only an explicit boolean moves it, so a
  // truncated or mistyped request can never switch it off behind the operator's back.
  std::optional<bool> on;
  try {
    const Json body = ParseJSON(c.req.body());
    if (body.is_object())
      if (auto it = body.find("on"); it != body.end() && it->is_boolean()) on = it->get<bool>();
  } catch (const std::exception&) {
  }
  if (!on) throw Error("body must be {\"on\": true} or {\"on\": false}", ErrorKind::BadInput);

  Json detail = Json::object();
  detail["on"] = *on;
  {
    auto lock = sh_.lockMutation();
    try {
      store::SetPanicMode(St, *on);
      // The stored switch stays when the apply fails: the next successful apply carries it,
      // and so does its audit row.
      sh_.audit(c, detail);
      App.Apply(Ctx(), "panic switch");
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
  }
  Json o = Json::object();
  o["panic"] = *on;
  writeJSON(c.res, status::ok, o);
}

// Through the apply gate like every other change: a promotion the box cannot carry is
// taken back, so a 500 leaves the row as it was.
void OperationsArea::handlePromoteBlock(Call& c) {
  Json detail = Json::object();
  detail["id"] = c.id;
  const auto id = ParseRowID(c.id);
  auto lock = sh_.lockMutation();
  ChangeUndo undo;
  int changed = 0;
  if (id)
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      undo.KeepRows(tx, "blocked_ip", "id", *id);
      changed = store::PromoteBlockToManual(tx, *id);
      if (changed > 0) sh_.audit(tx, c, detail);
    });
  if (changed == 0) throw Error("blocked entry not found", ErrorKind::NotFound);
  sh_.auditLogged(c);
  if (auto err = sh_.applyChecked(reasons::kManualBlock, &undo))
    throw Error(*err);
  lock.unlock();
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, status::ok, o);
}

void OperationsArea::handleFactoryReset(Call& c) {
  sh_.audit(c, Json::object());
  Json o = Json::object();
  o["note"] = "factory reset must be run from the console via brxctl factory-reset";
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
