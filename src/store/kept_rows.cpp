/*
 * Copies the rows of one table, or only those whose column equals a value, with rowid first, and
 * later makes those rows exactly as copied again. CopyRows reads them into a KeptRows, storing the
 * column names and one SqlRow per row. PutRowsBack first deletes rows that match now but were not
 * copied, then updates each copied row by rowid or inserts it. DeleteRowids removes a rowid range.
 * Every table and column name goes into the SQL through quoteIdent.
 */
#include "store/kept_rows.h"

#include <utility>

#include "common/error.h"
#include "store/bind.h"

namespace brx::store {

namespace {

// Each embedded double quote is doubled and the whole name is wrapped in quotes, so a"b becomes
// "a""b".
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

KeptRows CopyRows(SqlRunner& db, std::string_view table, std::string_view column, const SqlValue& value) {
  KeptRows r{std::string(table), std::string(column), value, {}, {}};
  // rowid comes first, so names[0] and row[0] are always the rowid; PutRowsBack relies on that
  // place.
  std::string sql = "SELECT rowid,* FROM " + quoteIdent(table);
  if (!column.empty()) sql += " WHERE " + quoteIdent(column) + "=?";
  try {
    SQLite::Statement q(db.Raw(), sql);
    if (!column.empty()) {
      // A value that is neither int64 nor string binds NULL.
      if (const auto* i = std::get_if<int64_t>(&value)) q.bind(1, *i);
      else if (const auto* s = std::get_if<std::string>(&value)) q.bind(1, *s);
      else q.bind(1);
    }
    for (int k = 0; k < q.getColumnCount(); ++k) r.names.emplace_back(q.getColumnName(k));
    while (q.executeStep()) {
      SqlRow row;
      for (int k = 0; k < q.getColumnCount(); ++k) {
        const auto col = q.getColumn(k);
        // Only integers stay int64; any other non-null column, REAL included, is kept as its text.
        if (col.isNull()) row.emplace_back(nullptr);
        else if (col.isInteger()) row.emplace_back(static_cast<int64_t>(col.getInt64()));
        else row.emplace_back(col.getString());
      }
      r.rows.push_back(std::move(row));
    }
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e);
  }
  return r;
}

void DeleteRowids(Tx& tx, std::string_view table, int64_t first, int64_t last) {
  tx.Exec("DELETE FROM " + quoteIdent(table) + " WHERE rowid BETWEEN ? AND ?", {first, last});
}

void PutRowsBack(Tx& tx, const KeptRows& r) {
  std::string keep;
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict inside an inlined
  // literal + temporary string.
  for (const auto& row : r.rows) {
    // Builds a list of the kept rowids, for example "3,7", for the NOT IN below.
    if (!keep.empty()) keep += ',';
    keep += std::to_string(AsInt(row[0]));
  }
  std::string del = "DELETE FROM " + quoteIdent(r.table) + " WHERE ";
  // An empty column gives "WHERE 1", so every row of the table is considered; with no kept rows,
  // every matching row is deleted.
  del += r.column.empty() ? "1" : quoteIdent(r.column) + "=?";
  if (!keep.empty()) del += " AND rowid NOT IN (" + keep + ")";
  tx.Exec(del, r.column.empty() ? SqlArgs{} : SqlArgs{r.value});

  std::string sets, names, marks;
  // Starts at 1 to skip rowid; for columns a and b this builds sets "a"=?,"b"=?, names ,"a","b"
  // and marks ,?,?.
  for (size_t k = 1; k < r.names.size(); ++k) {
    const std::string name = quoteIdent(r.names[k]);
    if (k > 1) sets += ',';
    sets += name;
    sets += "=?";
    names += ',';
    names += name;
    marks += ",?";
  }
  const std::string upd = "UPDATE " + quoteIdent(r.table) + " SET " + sets + " WHERE rowid=?";
  const std::string ins = "INSERT INTO " + quoteIdent(r.table) + " (rowid" + names + ") VALUES (?" + marks + ")";
  for (const auto& row : r.rows) {
    // The column values come first and the rowid last, matching the SET list followed by WHERE
    // rowid=?.
    SqlArgs args(row.begin() + 1, row.end());
    args.push_back(row[0]);
    // Updating in place keeps rows that reference this rowid; a table whose only column is rowid
    // has nothing to SET, so it goes straight to insert, as does a row the update did not touch.
    if (r.names.size() > 1 && tx.Exec(upd, args) > 0) continue;
    tx.Exec(ins, SqlArgs(row.begin(), row.end()));
  }
}

}  // namespace brx::store
