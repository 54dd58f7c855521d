// Rows of the described tables, for the API's table engine: list, count, insert, update,
// delete and the single-row put. Every identifier comes from a table description or from
// the API's fixed resource table, never from a request; every value is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "common/json.h"
#include "store/store.h"
#include "store/tables.h"

namespace brx::store {

// One column a statement writes, with its bound value.
struct ColumnValue {
  const ColumnDesc* column;
  SqlValue value;
};

// The current row of q from column first on, as an object by column name (integers,
// numbers, null and text as SQLite holds them).
Json RowJSON(SQLite::Statement& q, int first);

// The rows of t, rowid order, as objects (without the rowid): one page of them (limit,
// offset), or the next run of at most limit rows after the rowid after, which is moved to
// the last row handed out. Return the rows handed out. Throw SQLite::Exception.
int64_t PageRows(SqlRunner& db, const TableDesc& t, int64_t limit, int64_t offset,
                 const std::function<void(Json)>& each);
int64_t RowsAfter(SqlRunner& db, const TableDesc& t, int64_t& after, int64_t limit,
                  const std::function<void(Json)>& each);
int64_t CountRows(SqlRunner& db, const TableDesc& t);

// The first row of a single-row table as an object; nothing when it has none.
std::optional<Json> FirstRow(SqlRunner& db, const TableDesc& t);

// The value of column in the row of t keyed by key; nothing when there is no such row.
std::optional<SqlValue> ColumnOfRow(SqlRunner& db, const TableDesc& t, std::string_view column,
                                    const SqlValue& key);

// Writes, each a step of a stored change (only its change path has a ChangeTx): the new
// row's rowid; the rows changed.
int64_t InsertRow(ChangeTx& tx, const TableDesc& t, std::span<const ColumnValue> values);
int UpdateRow(ChangeTx& tx, const TableDesc& t, const SqlValue& key, std::span<const ColumnValue> values);
int DeleteRow(ChangeTx& tx, const TableDesc& t, const SqlValue& key);
// Row 1 of a single-row table updated, or inserted when it is missing.
void PutFirstRow(ChangeTx& tx, const TableDesc& t, std::span<const ColumnValue> values);
// The rows of table whose column holds value (a clean-up of the engine's fixed list).
int DeleteWhere(ChangeTx& tx, std::string_view table, std::string_view column, const SqlValue& value);

// A column of another table that references a table by foreign key (to: the referenced
// column, "" for the primary key).
struct Reference {
  std::string table, column, to;
  bool operator==(const Reference&) const = default;
};
// Every foreign key of the schema that points at table, by child table name.
std::vector<Reference> ReferencesTo(SqlRunner& db, std::string_view table);

}  // namespace brx::store
