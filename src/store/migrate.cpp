#include "store/migrate.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/error.h"
#include "common/strings.h"
#include "store/meta.h"
#include "store/tables.h"

namespace brx::store {

namespace {

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
};

// Columns added after databases were first made, in the order they were introduced; each
// is defined by its description.
constexpr ColumnMigration kColumnMigrations[] = {
    {"system_settings", "dns_refresh_hours"},
    {"system_settings", "conntrack_max"},
    {"lan_subnet", "dns_deny"},
    {"config_snapshot", "schema_version"},
};

constexpr const char* kRecursiveUpstream = "127.0.0.1:5353";

bool MentionsEngine(std::string_view s) { return ToLowerASCII(s).find("adguard") != std::string::npos; }

}  // namespace

void RefuseNewerSchema(SqlRunner& db) {
  // A file that is not yet a database (or not one at all) is left to the schema step.
  std::optional<SqlRow> row;
  try {
    if (!db.QueryRow("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_meta'")) return;
    row = db.QueryRow("SELECT value, CAST(value AS INTEGER) FROM schema_meta WHERE key='schema_version'");
  } catch (const Error&) {
    return;
  }
  if (!row) return;
  if (AsInt((*row)[1]) > kCurrentSchemaVersion)
    throw Error(fmt::format("database schema version {} is newer than this program's {}", AsText((*row)[0]),
                            kCurrentSchemaVersion));
}

bool ColumnExists(SqlRunner& db, std::string_view table, std::string_view column) {
  for (const auto& row : db.Query(fmt::format("PRAGMA table_info({})", table))) {
    if (row.size() < 6) throw Error("table_info: unexpected row shape");
    if (AsText(row[1]) == column) return true;
  }
  return false;
}

void Migrate(SqlRunner& db) {
  for (const auto& m : kColumnMigrations) {
    if (ColumnExists(db, m.table, m.column)) continue;
    const TableDesc* t = FindTable(m.table);
    const ColumnDesc* c = t ? t->Column(m.column) : nullptr;
    if (!c) throw Error(fmt::format("migrate: no description of {}.{}", m.table, m.column));
    db.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, t->ColumnSQL(*c)));
  }
}

bool IsEngineInternalUpstream(std::string_view url) {
  if (!MentionsEngine(url)) return false;
  std::string_view host = TrimSpace(url);
  if (auto p = host.find("://"); p != std::string_view::npos) host.remove_prefix(p + 3);
  if (auto p = host.find_first_of("/?#"); p != std::string_view::npos) host = host.substr(0, p);
  if (auto p = host.rfind('@'); p != std::string_view::npos) host.remove_prefix(p + 1);
  if (auto p = host.find(':'); p != std::string_view::npos) host = host.substr(0, p);
  // A single-label name can only be the engine on this box (or its container); every
  // public resolver that merely carries the engine's brand has a dotted host name.
  return MentionsEngine(host) && host.find('.') == std::string_view::npos;
}

void MigrateUpstream(SqlRunner& db) {
  auto url = ReadMeta(db, "dns_upstream_url");
  auto mode = ReadMeta(db, "dns_upstream_mode");
  const bool url_internal = url && IsEngineInternalUpstream(*url);
  if (url_internal) db.Exec(kMetaUpsertSQL, {std::string("dns_upstream_url"), std::string(kRecursiveUpstream)});
  // The mode is only a label beside the address: it follows the address, and stays when
  // the operator's public upstream carrying that brand is kept.
  const bool public_engine_brand = url && MentionsEngine(*url) && !url_internal;
  if (mode && MentionsEngine(*mode) && !public_engine_brand)
    db.Exec(kMetaUpsertSQL, {std::string("dns_upstream_mode"), std::string("recursive")});
}

void StampSchemaVersion(SqlRunner& db) {
  db.Exec(fmt::format("INSERT INTO schema_meta(key,value) VALUES('schema_version','{0}') "
                      "ON CONFLICT(key) DO UPDATE SET value=excluded.value "
                      "WHERE CAST(schema_meta.value AS INTEGER) <= {0}",
                      kCurrentSchemaVersion));
}

}  // namespace brx::store
