// A damaged intent database, as a failing disk leaves it: one page of a table overwritten
// with garbage.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace brx::testing {

// Overwrites the first page of table in the database at path, which a store of the test
// may hold open, and writes once through a connection of its own: every other connection
// then drops its cached pages and reads the damaged one from the file.
inline void DamageLivePage(const std::string& path, const std::string& table) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE, 5000);
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  SQLite::Statement root(db, "SELECT rootpage FROM sqlite_schema WHERE name=?");
  root.bind(1, table);
  if (!root.executeStep()) throw std::runtime_error("no table " + table);
  const int64_t page = root.getColumn(0).getInt64();
  root.reset();
  const int64_t size = db.execAndGet("PRAGMA page_size").getInt64();
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f.is_open()) throw std::runtime_error("cannot open " + path);
    f.seekp((page - 1) * size);
    const std::string garbage(static_cast<size_t>(size), '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  db.exec("INSERT OR REPLACE INTO schema_meta(key,value) VALUES('damage-test','1')");
}

}  // namespace brx::testing
