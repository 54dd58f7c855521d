// schema_meta values: read, written and removed on a connection the caller holds (inside its
// transaction or under Conn), or read on a read pool. Each statement is written here once.
#pragma once

#include <cstdint>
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

}  // namespace brx::store
