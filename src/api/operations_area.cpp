// Operations that drive the apply pipeline directly: apply the current intent, confirm or
// ask after a pending commit-confirm, roll back to a snapshot, the panic switch, making an
// automatic block permanent, the factory-reset pointer, and the snapshots and backups (the
// list, one taken by hand, a download, the nightly export's state, the backup download and
// the restore from a backup file). Each change goes through the change path; an action
// (confirm, rollback) is a change of its own kind there.
#include <utility>

#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "api/area.h"
#include "api/backup.h"
#include "api/gate.h"
#include "api/operations_area.h"
#include "api/reply.h"
#include "api/tables.h"
#include "common/error.h"
#include "common/strings.h"
#include "store/blocks.h"
#include "store/import_undo.h"
#include "store/integration.h"
#include "store/meta.h"
#include "store/snapshots.h"
#include "store/system.h"

namespace brx::api {

namespace {
void noStore(mgmt::Response& res) { res.set(mgmt::http::field::cache_control, "no-store"); }
}  // namespace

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
  // Through the change path like every action: under the mutation lock, so it never runs
  // between another change's write and its apply or undo.
  sh_.change(c, {.applying = Applying::Action([&] {
                   try {
                     r = App.Apply(Ctx(), "manual apply via API");
                   } catch (const std::exception& e) {
                     throw Error(e.what());
                   }
                 })});
  Json o = Json::object();
  o["confirmed"] = r.Confirmed;
  o["snapshot"] = r.SnapshotID;
  o["version"] = r.Version;
  writeJSON(c.res, status::ok, o);
}

void OperationsArea::handleConfirm(Call& c) {
  bool had = false;
  sh_.change(c, {.applying = Applying::Action([&] {
                   try {
                     had = App.Confirm(Ctx());
                   } catch (const std::exception& e) {
                     throw Error(e.what());
                   }
                 }),
                 .detailAfter = [&] { return Json{{"had_pending", had}}; }});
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
    o["last_revert"] =
        Json{{"utc", st.lastRevert->utc}, {"reason", st.lastRevert->reason}, {"snapshot", st.lastRevert->snapshot}};
  writeJSON(c.res, status::ok, o);
}

void OperationsArea::handleRollback(Call& c) {
  const int64_t id = ParseRowID(c.id).value_or(0);
  Json detail = Json::object();
  detail["snapshot"] = id;
  apply::Result r;
  sh_.change(c, {.detail = detail, .applying = Applying::Action([&] {
                   try {
                     r = App.Rollback(Ctx(), id);
                   } catch (const std::exception& e) {
                     throw Error(e.what());
                   }
                 })});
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
  // Through the gate as every change: a switch the box cannot carry is written back.
  sh_.change(c, {.detail = detail, .applying = reasons::kPanic, .write = [&](store::Tx& tx, ChangeUndo& undo) {
                   undo.KeepRows(tx, "system_settings", "id", int64_t{1});
                   store::SetPanicMode(tx, *on);
                 }});
  Json o = Json::object();
  o["panic"] = *on;
  writeJSON(c.res, status::ok, o);
}

// Through the apply gate like every other change: a promotion the box cannot carry is
// taken back, so a 422 leaves the row as it was.
void OperationsArea::handlePromoteBlock(Call& c) {
  Json detail = Json::object();
  detail["id"] = c.id;
  const auto id = ParseRowID(c.id);
  if (!id) throw Error("blocked entry not found", ErrorKind::NotFound);
  sh_.change(c, {.detail = detail, .applying = reasons::kManualBlock, .write = [&](store::Tx& tx, ChangeUndo& undo) {
                   undo.KeepRows(tx, "blocked_ip", "id", *id);
                   if (store::PromoteBlockToManual(tx, *id) == 0)
                     throw Error("blocked entry not found", ErrorKind::NotFound);
                 }});
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, status::ok, o);
}

void OperationsArea::handleFactoryReset(Call& c) {
  sh_.change(c, {.detail = Json::object(), .applying = Applying::Nothing()});
  Json o = Json::object();
  o["note"] = "factory reset must be run from the console via brxctl factory-reset";
  writeJSON(c.res, status::ok, o);
}

// ---- snapshots and backup ------------------------------------------------------------
// The two downloads carry every stored secret, so they are admin-only and never cached; an
// upload is checked whole before anything of it is written, written in one transaction,
// and taken back when the box cannot carry it.

void OperationsArea::handleSnapshots(Call& c) {
  Json rows = Json::array();
  for (const auto& s : store::NewestSnapshots(St))
    rows.push_back({{"id", s.ID},
                    {"created_utc", s.CreatedUTC},
                    {"label", s.Label},
                    {"kind", s.Kind},
                    {"confirmed", s.Confirmed}});
  writeJSON(c.res, status::ok, SortedKeys(rows));
}

void OperationsArea::handleCreateSnapshot(Call& c) {
  std::string label;
  if (auto body = DecodeBody(c.req.body()))
    if (auto it = body->find("label"); it != body->end() && it->is_string()) label = TrimSpace(it->get<std::string>());
  if (label.empty()) label = "manual snapshot";

  Json detail = Json::object();
  detail["label"] = label;
  std::string json;
  int64_t id = 0;
  sh_.change(c, {.detail = detail,
                 .applying = Applying::Nothing(),
                 .check = [&] { json = St.LoadIntent(Ctx()).JSON(); },
                 .write = [&](store::Tx& tx, ChangeUndo&) { id = store::AddManualSnapshot(tx, store::nowUTC(), label, json); }});
  Json o = Json::object();
  o["id"] = id;
  o["label"] = label;
  writeJSON(c.res, status::created, o);
}

void OperationsArea::handleSnapshotExport(Call& c) {
  // The file name is made from the number, never from the path text.
  const auto id = ParseRowID(c.id);
  std::optional<std::string> intentJSON;
  try {
    if (id) intentJSON = store::SnapshotIntentJSON(St, *id);
  } catch (const std::exception&) {
    intentJSON.reset();
  }
  if (!intentJSON) throw Error("snapshot not found", ErrorKind::NotFound);
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "application/json");
  c.res.set(mgmt::http::field::content_disposition, fmt::format("attachment; filename=snapshot-{}.json", *id));
  noStore(c.res);
  c.res.body() = std::move(*intentJSON);
}

void OperationsArea::handleBackupStatus(Call& c) {
  int64_t enabled = 0, keep = 0, count = 0;
  std::string path;
  try {
    if (auto r = store::ExportSettings(St)) {
      enabled = r->ExportEnabled;
      path = r->ExportPath;
      keep = r->ExportKeep;
    }
  } catch (const std::exception&) {
  }
  try {
    count = store::CountSnapshots(St);
  } catch (const std::exception&) {
  }
  Json o = Json::object();
  o["export_enabled"] = enabled;
  o["export_keep"] = keep;
  o["export_path"] = path;
  o["last_run_utc"] = sh_.getMeta("export_last_run_utc", "");
  o["last_status"] = sh_.getMeta("export_last_status", "");
  o["maintenance_last_run_utc"] = sh_.getMeta("maint_last_run_utc", "");
  o["snapshot_count"] = count;
  writeJSON(c.res, status::ok, o);
}

void OperationsArea::handleExport(Call& c) {
  const Json intent = St.LoadIntent(c.ctx).ToJSONValue();
  std::string schema;
  std::optional<GeoipCache> cache;
  store::OperatorSettings settings;
  try {
    schema = St.SchemaVersion().value_or("");
  } catch (const std::exception&) {
  }
  store::UnreadRows unread;
  {
    auto db = St.DB();
    settings = store::ReadOperatorSettings(db);
    unread = store::UnreadableIntentRows(db);
  }
  try {
    cache = St.GeoipCIDRCache(c.ctx);
  } catch (const std::exception&) {
  }
  c.res.set(mgmt::http::field::content_disposition, "attachment; filename=corvane-backup.json");
  noStore(c.res);
  writeJSON(c.res, status::ok, BackupObject(store::nowUTC(), cache, intent, schema, settings, unread));
}

void OperationsArea::handleImport(Call& c) {
  const BackupFile file = ParseBackup(c.req.body(), St.SchemaVersionInt(), St.SchemaVersion().value_or(""));
  Json detail = Json::object();
  detail["schema_version"] = file.schemaVersion;

  // From here on the request's context is left alone: a restore, once begun, runs with its
  // apply and any undo to the end.
  std::optional<ImportReason> reason;
  Json beforeForm;
  std::optional<store::Intent> before;
  try {
    sh_.change(c, {.detail = detail,
                   .applying = Applying::Decided([&] { return reason->Reason(); }),
                   .check =
                       [&] {
                         before = St.LoadIntent(Ctx());
                         reason = ImportReasonOf(*before, file.intent);
                         // The operator settings hold the SSH and sign-in switches: a change of
                         // them is tried under the window like a risky table.
                         if (!reason->risky && file.settings) {
                           auto db = St.DB();
                           if (*file.settings != store::ReadOperatorSettings(db))
                             reason = ImportReason{"backup import (settings)", true};
                         }
                         // Guarded by the window the box has, not the one the file brings.
                         reason->window = before->System.CommitConfirmMinutes;
                         beforeForm = before->ToJSONValue();
                       },
                   .write = [&](store::Tx& tx, ChangeUndo& undo) {
                     undo.KeepRows(tx, "admin_user");
                     undo.KeepRows(tx, "blocked_ip", "source", std::string("manual"));
                     for (const auto& entry : file.geoipCache) undo.KeepRows(tx, "geoip_cidr", "cc", entry.first);
                     if (file.settings)
                       for (const auto key : store::kOperatorSettingKeys) undo.KeepMeta(tx, key);
                     undo.KeepIntent(std::move(*before));
                     undo.KeepMeta(tx, store::kImportUndoKey);
                     std::vector<std::string> countries;
                     for (const auto& entry : file.geoipCache) countries.push_back(entry.first);
                     store::KeepBeforeImport(tx, countries, file.settings.has_value());
                     store::RestoreBackupIn(tx, file.intentJSON, file.geoipCache, file.settings, file.unread);
                   }});
  } catch (const Error& e) {
    if (e.Kind() != ErrorKind::Refused) throw Error(e.what());
    bool restored = false;
    try {
      restored = St.LoadIntent(Ctx()).ToJSONValue() == beforeForm;
    } catch (const std::exception&) {
    }
    throw Error(restored ? fmt::format("The backup was not imported: {} The previous configuration was restored.",
                                       e.what())
                         : fmt::format("The backup did not apply and the previous configuration could not be "
                                       "fully restored: {}",
                                       e.what()),
                ErrorKind::Refused);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (sh_.Caps.RefetchFeeds) sh_.Caps.RefetchFeeds();
  // The forwarder's upstream and the schedule list may have come with the settings.
  if (sh_.Caps.ApplyFilterConfig) sh_.Caps.ApplyFilterConfig();
  if (sh_.Caps.KickScheduler) sh_.Caps.KickScheduler();
  Json o = Json::object();
  o["imported"] = true;
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
