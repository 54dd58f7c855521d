/*
 * Reads and writes key/value settings in schema_meta. The operator settings are exactly the keys
 * in kOperatorSettingKeys, read into a map and replaced as a whole.
 */
#include "store/meta.h"

#include <algorithm>
#include <string>

namespace brx::store {

namespace {
constexpr std::string_view kReadMetaSQL = "SELECT value FROM schema_meta WHERE key=?";
}  // namespace

// Runs the same query through a connection; the overload below runs it through a read pool. A
// missing key gives nullopt.
std::optional<std::string> ReadMeta(SqlRunner& db, std::string_view key) {
  if (auto r = db.QueryRow(kReadMetaSQL, {std::string(key)})) return AsText((*r)[0]);
  return std::nullopt;
}

std::optional<std::string> ReadMeta(ReadPool& reads, std::string_view key) {
  if (auto r = reads.QueryRow(kReadMetaSQL, {std::string(key)})) return AsText((*r)[0]);
  return std::nullopt;
}

int64_t StoredSchemaVersion(SqlRunner& db) {
  // CAST turns the stored text into an integer; a missing key gives 0.
  auto row = db.QueryRow("SELECT CAST(value AS INTEGER) FROM schema_meta WHERE key='schema_version'");
  return row ? AsInt((*row)[0]) : 0;
}

void DeleteMeta(SqlRunner& db, std::string_view key) {
  db.Exec("DELETE FROM schema_meta WHERE key=?", {std::string(key)});
}

bool IsOperatorSetting(std::string_view key) {
  return std::find(kOperatorSettingKeys.begin(), kOperatorSettingKeys.end(), key) != kOperatorSettingKeys.end();
}

OperatorSettings ReadOperatorSettings(SqlRunner& db) {
  OperatorSettings out;
  // A key without a row is left out of the map, so a missing setting differs from an empty one.
  for (const auto key : kOperatorSettingKeys)
    if (auto v = ReadMeta(db, key)) out.emplace(std::string(key), std::move(*v));
  return out;
}

void ReplaceOperatorSettings(SqlRunner& db, const OperatorSettings& settings) {
  // Only the listed keys are written: entries for other keys are ignored, and a listed key absent
  // from settings is deleted.
  for (const auto key : kOperatorSettingKeys) {
    if (auto it = settings.find(key); it != settings.end())
      WriteMeta(db, key, it->second);
    else
      DeleteMeta(db, key);
  }
}

}  // namespace brx::store
