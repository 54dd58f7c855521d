// schema_meta values: read, written and removed on a connection the caller holds (inside its
// transaction or under Conn), or read on a read pool. Each statement is written here once.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "store/readpool.h"
#include "store/store.h"

namespace brx::store {

// The one upsert of a schema_meta value (kMetaUpsertSQL), on a connection the caller holds.
void WriteMeta(SqlRunner& db, std::string_view key, std::string_view value);
// One value, or nothing when it is not set, on a connection the caller holds.
std::optional<std::string> ReadMeta(SqlRunner& db, std::string_view key);
// One value read on a read pool (never waiting for the store's lock); nullopt when missing.
// Throws when the database cannot say.
std::optional<std::string> ReadMeta(ReadPool& reads, std::string_view key);
// The stored schema_version as a number; 0 when missing.
int64_t StoredSchemaVersion(SqlRunner& db);
// Removes a value, so readers see it missing again.
void DeleteMeta(SqlRunner& db, std::string_view key);

// The settings an operator makes that live here rather than in an intent table: a backup
// carries them. What stays with the box is not listed: its identity (keys, TLS pair,
// session key), a temporary protection pause, the disk its logs use and run-time state.
inline constexpr std::array<std::string_view, 12> kOperatorSettingKeys = {
    "block_page_enabled", "block_page_preset", "block_page_text", "diag_telemetry",
    "dns_schedules",      "dns_upstream_mode", "dns_upstream_url", "mgmt_hostnames",
    "product_name",       "snapshot_keep",     "snapshot_keep_days", "ssh_password_login",
};
bool IsOperatorSetting(std::string_view key);
// The operator settings that are set, by key.
OperatorSettings ReadOperatorSettings(SqlRunner& db);
// Makes the operator settings those given: each listed one is written, each the map leaves
// out is removed (it takes its default again). Keys that are not operator settings are
// skipped.
void ReplaceOperatorSettings(SqlRunner& db, const OperatorSettings& settings);

}  // namespace brx::store
