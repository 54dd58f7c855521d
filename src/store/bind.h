// The store's conversions between its values and a prepared statement, for connections
// other than the store's own (the read pool).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/damage.h"
#include "store/store.h"

namespace brx::store {

// Binds args to the statement's parameters 1, 2, ... in order.
void BindAll(SQLite::Statement& st, const SqlArgs& args);
// Column i of the current row (a whole float reads as an integer).
SqlValue ReadColumn(SQLite::Statement& st, int i);
// Throws the store's error for a failed statement: a DamagedError when the file is damaged.
[[noreturn]] void ThrowSqlError(const SQLite::Exception& e);
// The same for a statement on db, whose damage is recorded for DamageSeenIn.
[[noreturn]] void ThrowSqlError(const SQLite::Exception& e, SQLite::Database& db);

}  // namespace brx::store
