// Snapshots and backup: the snapshot list, a snapshot taken by hand, a snapshot's download,
// the nightly export's state, the backup download and the restore from a backup file. The
// two downloads carry every stored secret, so they are admin-only and never cached; an
// upload is checked whole before anything of it is written, written in one transaction,
// and taken back when the box cannot carry it.
#include "api/backup.h"

#include <utility>

#include <algorithm>

#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "api/gate.h"
#include "api/operations_area.h"
#include "api/reply.h"
#include "api/tables.h"
#include "api/validate.h"
#include "common/error.h"
#include "common/displaytext.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "store/integration.h"
#include "store/snapshots.h"
#include "store/tables.h"

namespace brx::api {

namespace {

constexpr const char* kBadBackup = "bad backup file";

[[noreturn]] void badBackup(const std::string& why = "") {
  throw Error(why.empty() ? std::string(kBadBackup) : std::string(kBadBackup) + ": " + why, ErrorKind::BadInput);
}

void noStore(mgmt::Response& res) { res.set(mgmt::http::field::cache_control, "no-store"); }

bool twoLetters(std::string_view s) {
  return s.size() == 2 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
         });
}

GeoipCache parseGeoipCache(const Json& v) {
  GeoipCache out;
  if (v.is_null()) return out;
  if (!v.is_object()) badBackup("geoip_cidr_cache must be an object of country codes");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!twoLetters(it.key())) badBackup(fmt::format("geoip_cidr_cache: {} is not a country code", Quote(it.key())));
    if (!it->is_array() && !it->is_null()) badBackup(fmt::format("geoip_cidr_cache: {} must be a list", it.key()));
    auto& list = out[it.key()];
    if (it->is_null()) continue;
    for (const auto& cidr : *it) {
      if (!cidr.is_string()) badBackup(fmt::format("geoip_cidr_cache: {} holds a value that is not text", it.key()));
      const auto& text = cidr.get_ref<const std::string&>();
      if (!net::ParsePrefix4(text) && !net::IsIPv6AddrOrPrefix(text))
        badBackup(fmt::format("geoip_cidr_cache: {} is not a CIDR", Quote(text)));
      list.push_back(text);
    }
  }
  return out;
}

// The tables a restore writes: the whole-intent save's, and the accounts named in the file.
bool restoreWrites(const store::TableDesc& t) {
  return t.InIntent() && (t.save != store::SaveMode::Untouched || t.name == "admin_user");
}

bool emptyValue(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_number_integer() && v.get<int64_t>() == 0);
}

// A record of the JSON form as the whole-intent save stores it: empty optional members as
// NULL (left out), empty members with a default as that default. Nothing when the save
// skips the record (a single row without its identifying text).
std::optional<Json> storedRow(const store::TableDesc& t, const Json& row) {
  if (!t.save_only_with.empty() && emptyValue(row.value(std::string(t.save_only_with), Json()))) return std::nullopt;
  Json out = Json::object();
  for (auto it = row.begin(); it != row.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (!c) continue;
    const Json& v = *it;
    const bool belowOne = v.is_number_integer() && v.get<int64_t>() < 1;
    if (c->Nullable() && emptyValue(v)) continue;
    if ((c->save == store::SaveRule::EmptyTakesDefault && emptyValue(v)) ||
        (c->save == store::SaveRule::BelowOneTakesDefault && belowOne)) {
      const store::SqlValue d = c->DefaultValue();
      if (const auto* n = std::get_if<int64_t>(&d)) out[it.key()] = *n;
      else if (const auto* s = std::get_if<std::string>(&d)) out[it.key()] = *s;
      continue;
    }
    out[it.key()] = v;
  }
  return out;
}

// Every row the restore would write, as it would be stored, through the engine's checks.
void checkRows(const store::Intent& in) {
  const Json form = in.ToJSONValue();
  for (const auto& t : store::AllTables()) {
    if (!restoreWrites(t)) continue;
    const auto it = form.find(std::string(t.member));
    if (it == form.end() || it->is_null()) continue;
    const auto check = [&](const Json& record, const std::string& where) {
      const auto row = storedRow(t, record);
      if (!row) return;
      std::optional<std::string> msg = t.single_row ? std::nullopt : checkRequired(t.name, *row);
      if (!msg) msg = validateRow(t.name, *row);
      if (msg) badBackup(fmt::format("{}: {}", where, *msg));
    };
    if (it->is_array()) {
      for (size_t i = 0; i < it->size(); ++i) check((*it)[i], fmt::format("{} row {}", t.member, i + 1));
    } else {
      check(*it, std::string(t.member));
    }
  }
}

// The reason of a restore's apply: one that arms commit-confirm when the backup changes
// what a risky change through the tables would change.
struct ImportReason {
  std::string text;
  bool risky = false;
  ApplyReason Reason() const { return {text, static_cast<uint8_t>(risky ? static_cast<uint8_t>(Effect::Risky) : 0)}; }
};
ImportReason importReason(const store::Intent& before, const store::Intent& after) {
  const Json a = before.ToJSONValue(), b = after.ToJSONValue();
  for (const auto& t : store::AllTables()) {
    if (!t.InIntent() || t.save == store::SaveMode::Untouched) continue;
    const Resource* res = ResourceOfTable(t.name);
    if (!res || !res->reason.Has(Effect::Risky)) continue;
    const std::string m(t.member);
    if (a.value(m, Json()) != b.value(m, Json())) return {fmt::format("backup import ({})", res->reason.text), true};
  }
  return {"backup import"};
}

}  // namespace

std::optional<int64_t> ParseRowID(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

Json BackupObject(const std::string& exportedUTC, const std::optional<GeoipCache>& cache, const Json& intent,
                  const std::string& schemaVersion) {
  Json o = Json::object();
  o["exported_utc"] = exportedUTC;
  if (cache) {
    Json m = Json::object();
    for (const auto& [cc, cidrs] : *cache) m[cc] = cidrs;
    o["geoip_cidr_cache"] = std::move(m);
  } else {
    o["geoip_cidr_cache"] = nullptr;
  }
  o["intent"] = intent;
  o["schema_version"] = schemaVersion;
  return o;
}

BackupFile ParseBackup(std::string_view body, int64_t boxSchemaVersion, const std::string& boxSchemaText) {
  Json file;
  try {
    file = ParseJSON(body);
  } catch (const std::exception&) {
    badBackup();
  }
  if (!file.is_object()) badBackup();
  BackupFile out;
  if (auto v = file.find("schema_version"); v != file.end() && !v->is_null()) {
    if (!v->is_string()) badBackup();
    out.schemaVersion = v->get<std::string>();
  }
  if (!out.schemaVersion.empty()) {
    const auto fileVersion = ParseRowID(TrimSpace(out.schemaVersion));
    if (!fileVersion) badBackup(fmt::format("schema_version {} is not a whole number", Quote(out.schemaVersion)));
    if (*fileVersion > boxSchemaVersion)
      throw Error(fmt::format("backup schema_version {} newer than this box ({})", out.schemaVersion, boxSchemaText),
                  ErrorKind::BadInput);
  }

  // A file without an intent object would empty every table: never a backup.
  const auto in = file.find("intent");
  if (in == file.end() || !in->is_object() || in->empty()) badBackup("intent must be an object");
  out.intentJSON = MarshalJSON(*in);
  try {
    out.intent = store::Intent::FromJSON(out.intentJSON);
  } catch (const std::exception& e) {
    badBackup(e.what());
  }
  checkRows(out.intent);
  if (auto g = file.find("geoip_cidr_cache"); g != file.end()) out.geoipCache = parseGeoipCache(*g);
  return out;
}

// ---- handlers --------------------------------------------------------------------------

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

  const std::string json = St.LoadIntent(c.ctx).JSON();
  Json detail = Json::object();
  detail["label"] = label;
  const int64_t id = store::AddManualSnapshot(St, store::nowUTC(), label, json);
  sh_.audit(c, detail);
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
  try {
    schema = St.SchemaVersion().value_or("");
  } catch (const std::exception&) {
  }
  try {
    cache = St.GeoipCIDRCache(c.ctx);
  } catch (const std::exception&) {
  }
  c.res.set(mgmt::http::field::content_disposition, "attachment; filename=corvane-backup.json");
  noStore(c.res);
  writeJSON(c.res, status::ok, BackupObject(store::nowUTC(), cache, intent, schema));
}

void OperationsArea::handleImport(Call& c) {
  const BackupFile file = ParseBackup(c.req.body(), St.SchemaVersionInt(), St.SchemaVersion().value_or(""));
  Json detail = Json::object();
  detail["schema_version"] = file.schemaVersion;

  // From here on the request's context is left alone: a restore, once begun, runs with its
  // apply and any undo to the end.
  const Ctx detached;
  auto lock = sh_.lockMutation();
  ChangeUndo undo;
  std::optional<std::string> refused;
  try {
    store::Intent before = St.LoadIntent(detached);
    {
      auto db = St.DB();
      undo.KeepRows(db, "admin_user");
      for (const auto& entry : file.geoipCache) undo.KeepRows(db, "geoip_cidr", "cc", entry.first);
    }
    const ImportReason reason = importReason(before, file.intent);
    const Json beforeForm = before.ToJSONValue();
    undo.KeepIntent(std::move(before));

    St.RestoreBackupFromJSON(detached, file.intentJSON, file.geoipCache);
    // Stored: the row stays even when the apply below takes the import back.
    sh_.audit(c, detail);
    if (auto err = sh_.applyChecked(reason.Reason(), &undo)) {
      bool restored = false;
      try {
        restored = St.LoadIntent(detached).ToJSONValue() == beforeForm;
      } catch (const std::exception&) {
      }
      refused = restored ? fmt::format("The backup was not imported: {} The previous configuration was restored.", *err)
                         : fmt::format("The backup did not apply and the previous configuration could not be "
                                       "fully restored: {}",
                                       *err);
    }
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (refused) throw Error(*refused, ErrorKind::Refused);
  lock.unlock();
  if (sh_.Caps.RefetchFeeds) sh_.Caps.RefetchFeeds();
  Json o = Json::object();
  o["imported"] = true;
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
