/*
 * Keeps and restores what a backup import changes beyond a snapshot. KeepBeforeImport copies rows
 * with CopyRows, turns each KeptRows into JSON (integers and strings kept, anything else null),
 * adds the chosen operator settings and the newest config_snapshot id, and writes it all under
 * kImportUndoKey. TakeBackImport reads that text, puts the rows back with PutRowsBack, restores or
 * deletes each setting and removes the key. Both run inside the caller's transaction.
 */
#include "store/import_undo.h"

#include <string_view>

#include "common/json.h"
#include "store/kept_rows.h"
#include "store/meta.h"

namespace brx::store {

namespace {

Json valueJSON(const SqlValue& v) {
  // Only int64 and string survive; any other alternative becomes JSON null and is read back as
  // nullptr.
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

SqlValue valueOf(const Json& v) {
  // A non-integer number is not integer, so it also comes back as nullptr.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return v.get<std::string>();
  return nullptr;
}

Json rowsJSON(const KeptRows& k) {
  Json rows = Json::array();
  for (const auto& r : k.rows) {
    Json row = Json::array();
    for (const auto& v : r) row.push_back(valueJSON(v));
    rows.push_back(std::move(row));
  }
  return Json{{"table", k.table}, {"column", k.column}, {"value", valueJSON(k.value)}, {"names", k.names},
              {"rows", std::move(rows)}};
}

KeptRows rowsOf(const Json& j) {
  // at() throws when a key is missing, so a malformed kept text fails the revert's transaction.
  KeptRows k{j.at("table").get<std::string>(), j.at("column").get<std::string>(), valueOf(j.at("value")),
             j.at("names").get<std::vector<std::string>>(), {}};
  for (const auto& r : j.at("rows")) {
    SqlRow row;
    for (const auto& v : r) row.push_back(valueOf(v));
    k.rows.push_back(std::move(row));
  }
  return k;
}

}  // namespace

void KeepBeforeImport(Tx& tx, const std::vector<std::string>& geoipCountries, bool settings) {
  Json kept = Json::array();
  // An empty column with a null value copies admin_user whole; blocked_ip only its 'manual' rows,
  // geoip_cidr one set per named country.
  kept.push_back(rowsJSON(CopyRows(tx, "admin_user", "", nullptr)));
  kept.push_back(rowsJSON(CopyRows(tx, "blocked_ip", "source", std::string("manual"))));
  for (const auto& cc : geoipCountries) kept.push_back(rowsJSON(CopyRows(tx, "geoip_cidr", "cc", cc)));
  Json meta = Json::object();
  // With settings false meta stays empty, so a revert touches no setting.
  if (settings)
    for (const auto key : kOperatorSettingKeys) {
      const auto v = ReadMeta(tx, key);
      // A setting that was absent is kept as null, so a revert deletes it rather than writing a
      // value.
      meta[std::string(key)] = v ? Json(*v) : Json(nullptr);
    }
  const auto newest = tx.QueryRow("SELECT COALESCE(MAX(id),0) FROM config_snapshot");
  const Json undo{{"after_snapshot", newest ? AsInt((*newest)[0]) : 0}, {"rows", std::move(kept)}, {"meta", std::move(meta)}};
  WriteMeta(tx, kImportUndoKey, MarshalJSON(undo));
}

bool TakeBackImport(Tx& tx, int64_t baseline) {
  const auto text = ReadMeta(tx, kImportUndoKey);
  if (!text) return false;
  const Json undo = ParseJSON(*text);
  // An import confirmed, or one older than what the revert went back to, stays.
  if (baseline > undo.value("after_snapshot", int64_t{0})) return false;
  for (const auto& k : undo.at("rows")) PutRowsBack(tx, rowsOf(k));
  for (auto it = undo.at("meta").begin(); it != undo.at("meta").end(); ++it) {
    if (it->is_string())
      WriteMeta(tx, it.key(), it->get<std::string>());
    else
      DeleteMeta(tx, it.key());
  }
  // Removed so a later revert cannot apply the same undo twice.
  DeleteMeta(tx, kImportUndoKey);
  return true;
}

}  // namespace brx::store
