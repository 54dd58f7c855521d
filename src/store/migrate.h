// The steps that bring an older database to the current data model: column migrations,
// the upstream rewrite and the schema-version stamp. Run by Store::Open only.
#pragma once

#include <string>
#include <string_view>

#include "store/store.h"

namespace brx::store {

// Refuses a database whose stored schema_version is above kCurrentSchemaVersion: a whole
// save from this program would drop the newer model's columns.
void RefuseNewerSchema(SqlRunner& db);
// Adds the columns that databases made by older versions lack.
void Migrate(SqlRunner& db);
bool ColumnExists(SqlRunner& db, std::string_view table, std::string_view column);
// Rewrites the upstream settings that pointed the forwarder at the DNS engine itself.
void MigrateUpstream(SqlRunner& db);
// True for an upstream that names the engine on this box ("adguard", "adguardhome:53",
// "http://adguard-home:3000/dns-query"), false for any public resolver address.
bool IsEngineInternalUpstream(std::string_view url);
// Upserts the current version (never lowering a higher one). Snapshots an older release
// stored without their schema version are stamped after the start (store/upkeep.h): a
// stamp rewrites the whole row, and every snapshot of a large intent at once held the
// start for minutes.
void StampSchemaVersion(SqlRunner& db);
// The schema version of a config_snapshot row as SQL: the stamp, or for a row not stamped
// yet, what its text shows (the feed table came with version 2).
inline constexpr const char* kSnapshotSchemaSQL =
    "COALESCE(schema_version, CASE WHEN intent_json LIKE '%\"dns_feeds\"%' THEN 2 ELSE 1 END)";

}  // namespace brx::store
