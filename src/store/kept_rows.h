// Row copies that a change can be taken back to: the rows of one table (or those whose
// column holds one value) as stored, rowid first, and putting them back in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brx::store {

// The rows of table whose column equals value (every row when column is empty), rowid
// first; a REAL keeps its text, which the column reads back as the same value.
struct KeptRows {
  std::string table, column;
  SqlValue value;
  std::vector<std::string> names;  // column names, rowid first
  std::vector<SqlRow> rows;
};
KeptRows CopyRows(SqlRunner& db, std::string_view table, std::string_view column, const SqlValue& value);

// Deletes the rows of table with rowids first..last, both included.
void DeleteRowids(Tx& tx, std::string_view table, int64_t first, int64_t last);

// Makes the matching rows of kept.table exactly kept.rows again: rows that match now but
// did not then are deleted first (so a restored row never meets them in a unique index),
// then each kept row is updated in place by rowid (every row referencing it stays) or
// inserted when it is gone.
void PutRowsBack(Tx& tx, const KeptRows& kept);

}  // namespace brx::store
