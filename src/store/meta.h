// schema_meta writes that are one step of a caller's transaction.
#pragma once

#include <string_view>

#include "store/store.h"

namespace brx::store {

// The one upsert of a schema_meta value (kMetaUpsertSQL), on a connection the caller holds.
void WriteMeta(SqlRunner& db, std::string_view key, std::string_view value);

}  // namespace brx::store
