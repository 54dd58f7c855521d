/*
 * Sorts SQLite failures into damage and everything else, and keeps one process-wide book, keyed by
 * database file, of the damage that statements met. ThrowSqlError with a connection records that
 * damage before throwing DamagedError or Error, and DamageSeenIn reads the book for a store.
 * IsDamaged recognises damage through nested causes, and UnreadableTables reads every table to
 * list the damaged ones. The two restore texts are plain formatting.
 */
#include "store/damage.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <map>
#include <mutex>

#include "store/bind.h"

namespace brx::store {

namespace {

bool damage(const SQLite::Exception& e) {
  // The low 8 bits are the primary result code, so an extended corruption code still counts as
  // SQLITE_CORRUPT.
  const int code = e.getErrorCode() & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  // Doubles each quote so any table name reads as one identifier: a"b becomes "a""b".
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The damage met per database file (as SQLite names it): one store per file and process,
// but the read pool's own connections reach the same file.
struct DamageBook {
  std::mutex mu;
  std::map<std::string, DamageSeen, std::less<>> byFile;
};

DamageBook& book() {
  static DamageBook b;
  return b;
}

std::string mainFile(SQLite::Database& db) {
  const char* f = sqlite3_db_filename(db.getHandle(), "main");
  // A null result (no such database) becomes "", which the callers take as nothing to record.
  return f ? std::string(f) : std::string();
}

}  // namespace

void ThrowSqlError(const SQLite::Exception& e) {
  if (damage(e)) throw DamagedError(e.what());
  throw Error(e.what());
}

void ThrowSqlError(const SQLite::Exception& e, SQLite::Database& db) {
  if (damage(e)) {
    const std::string file = mainFile(db);
    if (!file.empty()) {
      DamageBook& b = book();
      std::lock_guard lk(b.mu);
      DamageSeen& seen = b.byFile[file];
      // The post-increment tests the old count, so only the first damage met in a file sets its
      // time and cause; later statements only add to the count.
      if (seen.count++ == 0) {
        seen.firstUTC = nowUTC();
        seen.cause = e.what();
      }
    }
  }
  ThrowSqlError(e);
}

std::optional<DamageSeen> DamageSeenIn(Store& st) {
  std::string file;
  {
    // The connection is given back at the end of this inner block, before the book's mutex is
    // taken.
    auto conn = st.DB();
    file = mainFile(conn.Raw());
  }
  DamageBook& b = book();
  std::lock_guard lk(b.mu);
  const auto it = b.byFile.find(file);
  if (it == b.byFile.end()) return std::nullopt;
  return it->second;
}

std::string RestoreSteps(const std::string& dbPath) {
  return fmt::format(
      "stop brx, move {} and its -wal and -shm files aside, start brx (it makes a fresh database), set "
      "a password with brx set-password and import a backup file (corvane-backup.json) under Settings > "
      "Backup & reset",
      dbPath);
}

std::string IntentElsewhere(const std::string& exportDir) {
  return fmt::format(
      "a nightly export (corvane-config-v*.json{}) or a downloaded snapshot holds the intent alone: "
      "import it as the \"intent\" member of a backup file",
      exportDir.empty() ? std::string() : " in " + exportDir);
}

bool IsDamaged(const std::exception& e) {
  if (dynamic_cast<const DamagedError*>(&e)) return true;
  if (const auto* sql = dynamic_cast<const SQLite::Exception*>(&e)) return damage(*sql);
  try {
    // Throws the nested cause when e carries one; a cause that is no std::exception ends the
    // search as not damaged.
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
    // Without the table list nothing more can be read; a failure other than damage reports no
    // table at all.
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
      // Other failures, such as a busy database, leave the table off the list.
      if (damage(e)) out.push_back(name);
    }
  }
  return out;
}

}  // namespace brx::store
