/*
 * Builds and runs generic row statements over described tables. Table and column names are
 * formatted into the SQL text from TableDesc and ColumnDesc, and every value is bound. Reads turn
 * each row into a JSON object with RowJSON, and a config_snapshot row with an empty intent_json is
 * filled in with SnapshotText. Writes take a ChangeTx and return a rowid or a changed-row count.
 */
#include "store/rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/error.h"
#include "store/snapshot_pieces.h"

namespace brx::store {

namespace {

// Formats each with every column name and joins the results with commas: "{}" gives a name list,
// "{}=?" a SET list such as a=?,b=?, and "?" the placeholders.
std::string joined(std::span<const ColumnValue> values, std::string_view each) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ",";
    out += fmt::format(fmt::runtime(each), v.column->name);
  }
  return out;
}

// Values come in the same order joined lists the columns, so each placeholder binds its own value.
SqlArgs argsOf(std::span<const ColumnValue> values) {
  SqlArgs out;
  for (const auto& v : values) out.push_back(v.value);
  return out;
}

// An int64 or a string binds as such; any other SqlValue alternative binds NULL.
void bindValue(SQLite::Statement& q, int at, const SqlValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) q.bind(at, *i);
  else if (const auto* s = std::get_if<std::string>(&v)) q.bind(at, *s);
  else q.bind(at);
}

// A packed snapshot is listed with its whole text, as it was taken.
Json listed(SqlRunner& db, const TableDesc& t, Json row) {
  // Only a row with an integer id and an intent_json that is an empty string is rewritten; every
  // other row passes through unchanged.
  if (t.name != "config_snapshot") return row;
  auto text = row.find("intent_json");
  const auto id = row.find("id");
  if (text != row.end() && text->is_string() && text->get_ref<const std::string&>().empty() && id != row.end() &&
      id->is_number_integer())
    *text = SnapshotText(db, id->get<int64_t>(), "");
  return row;
}

}  // namespace

Json RowJSON(SQLite::Statement& q, int first) {
  Json row = Json::object();
  // Its members live in one vector, copied whole at each growth: sized once, for long listings.
  row.get_ref<Json::object_t&>().reserve(static_cast<size_t>(std::max(0, q.getColumnCount() - first)));
  for (int k = first; k < q.getColumnCount(); ++k) {
    const auto col = q.getColumn(k);
    auto& v = row[q.getColumnName(k)];
    // NULL becomes JSON null, and anything else, blobs included, is read as a string.
    if (col.isInteger()) v = col.getInt64();
    else if (col.isFloat()) v = col.getDouble();
    else if (col.isNull()) v = nullptr;
    else v = col.getString();
  }
  return row;
}

int64_t PageRows(SqlRunner& db, const TableDesc& t, int64_t limit, int64_t offset,
                 const std::function<void(Json)>& each) {
  // rowid is selected first and skipped by RowJSON(q, 1); limit and offset are bound, and only the
  // table name is formatted in.
  SQLite::Statement q(db.Raw(), fmt::format("SELECT rowid,* FROM {} ORDER BY rowid LIMIT ? OFFSET ?", t.name));
  q.bind(1, limit);
  q.bind(2, offset);
  int64_t n = 0;
  for (; q.executeStep(); ++n) each(listed(db, t, RowJSON(q, 1)));
  return n;
}

int64_t RowsAfter(SqlRunner& db, const TableDesc& t, int64_t& after, int64_t limit,
                  const std::function<void(Json)>& each) {
  SQLite::Statement q(db.Raw(), fmt::format("SELECT rowid,* FROM {} WHERE rowid>? ORDER BY rowid LIMIT ?", t.name));
  q.bind(1, after);
  q.bind(2, limit);
  int64_t n = 0;
  for (; q.executeStep(); ++n) {
    // after is set before each runs, so it holds the rowid of the row being handed out even when
    // each throws.
    after = q.getColumn(0).getInt64();
    each(listed(db, t, RowJSON(q, 1)));
  }
  return n;
}

int64_t CountRows(SqlRunner& db, const TableDesc& t) {
  SQLite::Statement q(db.Raw(), fmt::format("SELECT COUNT(*) FROM {}", t.name));
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

std::optional<Json> FirstRow(SqlRunner& db, const TableDesc& t) {
  SQLite::Statement q(db.Raw(), fmt::format("SELECT * FROM {} LIMIT 1", t.name));
  if (!q.executeStep()) return std::nullopt;
  return RowJSON(q, 0);
}

std::optional<SqlValue> ColumnOfRow(SqlRunner& db, const TableDesc& t, std::string_view column,
                                    const SqlValue& key) {
  // column and t.key are formatted into the text and only the key is bound; a key matching several
  // rows yields the first one returned.
  auto row = db.QueryRow(fmt::format("SELECT {} FROM {} WHERE {}=?", column, t.name, t.key), {key});
  if (!row) return std::nullopt;
  return (*row)[0];
}

int64_t InsertRow(ChangeTx& tx, const TableDesc& t, std::span<const ColumnValue> values) {
  tx.Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", t.name, joined(values, "{}"), joined(values, "?")),
          argsOf(values));
  return tx.LastInsertRowID();
}

int UpdateRow(ChangeTx& tx, const TableDesc& t, const SqlValue& key, std::span<const ColumnValue> values) {
  auto args = argsOf(values);
  args.push_back(key);
  // The key goes last to match the WHERE placeholder that follows the SET list.
  return tx.Exec(fmt::format("UPDATE {} SET {} WHERE {}=?", t.name, joined(values, "{}=?"), t.key), args);
}

int DeleteRow(ChangeTx& tx, const TableDesc& t, const SqlValue& key) {
  return tx.Exec(fmt::format("DELETE FROM {} WHERE {}=?", t.name, t.key), {key});
}

void PutFirstRow(ChangeTx& tx, const TableDesc& t, std::span<const ColumnValue> values) {
  // Updates first and inserts only when no row 1 matched, so an empty table gets row 1 with these
  // values on its first put.
  if (tx.Exec(fmt::format("UPDATE {} SET {} WHERE id=1", t.name, joined(values, "{}=?")), argsOf(values)) == 0)
    tx.Exec(fmt::format("INSERT INTO {} (id,{}) VALUES (1,{})", t.name, joined(values, "{}"), joined(values, "?")),
            argsOf(values));
}

int DeleteWhere(ChangeTx& tx, std::string_view table, std::string_view column, const SqlValue& value) {
  return tx.Exec(fmt::format("DELETE FROM {} WHERE {}=?", table, column), {value});
}

std::vector<Reference> ReferencesTo(SqlRunner& db, std::string_view table) {
  std::vector<Reference> out;
  SQLite::Statement q(db.Raw(),
                      "SELECT m.name, f.\"from\", IFNULL(f.\"to\",'') FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
                      "WHERE m.type='table' AND f.\"table\"=? ORDER BY m.name, f.id, f.seq");
  bindValue(q, 1, std::string(table));
  while (q.executeStep()) out.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
  return out;
}

}  // namespace brx::store
