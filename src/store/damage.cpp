#include "store/damage.h"

#include <sqlite3.h>

#include "store/bind.h"

namespace brx::store {

namespace {

bool damage(const SQLite::Exception& e) {
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

}  // namespace

void ThrowSqlError(const SQLite::Exception& e) {
  if (damage(e)) throw DamagedError(e.what());
  throw Error(e.what());
}

bool IsDamaged(const std::exception& e) {
  if (dynamic_cast<const DamagedError*>(&e)) return true;
  if (const auto* sql = dynamic_cast<const SQLite::Exception*>(&e)) return damage(*sql);
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    return IsDamaged(cause);
  } catch (...) {
  }
  return false;
}

std::vector<std::string> UnreadableTables(Store& st) {
  auto conn = st.DB();
  std::vector<std::string> names;
  try {
    SQLite::Statement q(conn.Raw(), "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name");
    while (q.executeStep()) names.push_back(q.getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    if (damage(e)) return {"sqlite_schema"};
    return {};
  }
  std::vector<std::string> out;
  for (const auto& name : names) {
    try {
      // Every column of every row: a damaged overflow page only shows when its value is read.
      SQLite::Statement q(conn.Raw(), "SELECT * FROM " + quoteIdent(name));
      const int n = q.getColumnCount();
      while (q.executeStep())
        for (int i = 0; i < n; ++i) (void)q.getColumn(i).getBytes();
    } catch (const SQLite::Exception& e) {
      if (damage(e)) out.push_back(name);
    }
  }
  return out;
}

}  // namespace brx::store
