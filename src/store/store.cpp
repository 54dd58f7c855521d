#include "store/store.h"
#include "common/number.h"
#include "store/each_row.h"
#include "store/bind.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/sqlite_shm.h"
#include "store/meta.h"
#include "store/migrate.h"
#include "store/schema.h"

namespace brx::store {

// ---- value conversions ----------------------------------------------------------------

SqlValue nullIf(const std::string& s) {
  if (s.empty()) return nullptr;
  return s;
}
SqlValue defstr(const std::string& s, const char* def) { return s.empty() ? std::string(def) : s; }

std::string AsText(const SqlValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "";
}

int64_t AsInt(const SqlValue& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) {
    const auto out = ParseNumber<int64_t>(*s);
    if (!out) throw Error(fmt::format("converting {} to an integer: invalid syntax", Quote(*s)));
    return *out;
  }
  return 0;
}

// ---- statements -----------------------------------------------------------------------

namespace {

[[noreturn]] void ThrowSql(const SQLite::Exception& e) { ThrowSqlError(e); }

}  // namespace

void BindAll(SQLite::Statement& st, const SqlArgs& args) {
  int idx = 1;
  for (const auto& a : args) {
    if (auto* i = std::get_if<int64_t>(&a)) {
      st.bind(idx, static_cast<int64_t>(*i));
    } else if (auto* s = std::get_if<std::string>(&a)) {
      st.bind(idx, *s);
    } else {
      st.bind(idx);
    }
    ++idx;
  }
}

SqlValue ReadColumn(SQLite::Statement& st, int i) {
  SQLite::Column c = st.getColumn(i);
  switch (c.getType()) {
    case SQLITE_INTEGER: return static_cast<int64_t>(c.getInt64());
    case SQLITE_FLOAT: {
      double d = c.getDouble();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
      return c.getString();
    }
    case SQLITE_NULL: return nullptr;
    default: return c.getString();
  }
}

int SqlRunner::Exec(std::string_view sql, const SqlArgs& args) {
  try {
    SQLite::Statement st(db_, std::string(sql));
    BindAll(st, args);
    while (st.executeStep()) {
    }
    return db_.getChanges();
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e, db_);
  }
}

void SqlRunner::ExecScript(std::string_view sql) {
  try {
    db_.exec(std::string(sql));
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e, db_);
  }
}

std::vector<SqlRow> SqlRunner::Query(std::string_view sql, const SqlArgs& args) {
  try {
    SQLite::Statement st(db_, std::string(sql));
    BindAll(st, args);
    std::vector<SqlRow> rows;
    const int n = st.getColumnCount();
    while (st.executeStep()) {
      SqlRow row;
      row.reserve(n);
      for (int i = 0; i < n; ++i) row.push_back(ReadColumn(st, i));
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e, db_);
  }
}

void EachRow(SqlRunner& db, std::string_view sql, const SqlArgs& args, const std::function<void(const SqlRow&)>& fn) {
  try {
    SQLite::Statement st(db.Raw(), std::string(sql));
    BindAll(st, args);
    const int n = st.getColumnCount();
    SqlRow row;
    while (st.executeStep()) {
      row.clear();
      for (int i = 0; i < n; ++i) row.push_back(ReadColumn(st, i));
      fn(row);
    }
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e, db.Raw());
  }
}

std::optional<SqlRow> SqlRunner::QueryRow(std::string_view sql, const SqlArgs& args) {
  try {
    SQLite::Statement st(db_, std::string(sql));
    BindAll(st, args);
    if (!st.executeStep()) return std::nullopt;
    SqlRow row;
    for (int i = 0; i < st.getColumnCount(); ++i) row.push_back(ReadColumn(st, i));
    return row;
  } catch (const SQLite::Exception& e) {
    ThrowSqlError(e, db_);
  }
}

int64_t SqlRunner::LastInsertRowID() { return db_.getLastInsertRowid(); }

bool SqlRunner::InTransaction() { return sqlite3_get_autocommit(db_.getHandle()) == 0; }

// ---- open -----------------------------------------------------------------------------

namespace {

constexpr int kBusyTimeoutMs = 5000;
// auto_vacuum first, before anything is written: a new database gives free pages back in
// steps (the nightly pass); an existing one takes the mode at its next VACUUM.
constexpr const char* kConnectionPragmas =
    "PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;";

// SQLite here is built to read names starting with "file:" as URIs; a relative name of
// that shape gets "./" so the operator's path is always taken literally.
std::string PlainFileName(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

// The intent holds password hashes and the WireGuard private key: the file is made
// owner-only before SQLite sees it, and SQLite gives its -wal/-shm files the same mode.
void CreatePrivateFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd >= 0) ::close(fd);
}

// A fresh box has no directory for the database yet: its parent is made owner-only (the
// intent holds secrets), but nothing further up, so a mistyped path fails instead of
// growing a tree.
void CreateParentDir(const std::string& file) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  if (parent.empty()) return;
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
    throw Error(fmt::format("mkdir {}: {}", parent.string(), std::strerror(errno)));
}

void CheckCtx(const Ctx& ctx) {
  if (ctx.Cancelled()) throw Error("context canceled");
  if (ctx.Expired()) throw Error("context deadline exceeded");
}

}  // namespace

Store::Store(std::string path, bool read_only, std::unique_ptr<SQLite::Database> db)
    : path_(std::move(path)), read_only_(read_only), db_(std::move(db)) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::Open(const std::string& path) {
  InstallAllocatingShm();
  const std::string file = PlainFileName(path);
  std::unique_ptr<SQLite::Database> db;
  try {
    CreateParentDir(file);
    CreatePrivateFile(file);
    db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  } catch (const std::exception& e) {
    Rethrow("init schema", e);
  }
  std::unique_ptr<Store> st(new Store(path, false, std::move(db)));
  SqlRunner run(*st->db_);
  // The journal mode and foreign keys cannot change inside a transaction; the schema
  // text's own pragmas then find them set.
  Wrap("init schema", [&] { run.ExecScript(kConnectionPragmas); });
  // Everything else in one transaction: an open cut short (a kill, a full disk) leaves the
  // database as it was, never a half-built schema.
  Wrap("init schema", [&] { run.ExecScript("BEGIN IMMEDIATE"); });
  try {
    Wrap("stamp schema version", [&] { RefuseNewerSchema(run); });
    Wrap("init schema", [&] { run.ExecScript(SchemaSQL()); });
    Wrap("init internal tables", [&] { run.ExecScript(internalSQL); });
    Wrap("init snapshot pieces", [&] { run.ExecScript(snapshotPiecesSQL); });
    Wrap("migrate", [&] { Migrate(run); });
    Wrap("seed catalog", [&] { run.ExecScript(catalogSeedSQL); });
    Wrap("migrate upstream", [&] { MigrateUpstream(run); });
    Wrap("stamp schema version", [&] { StampSchemaVersion(run); });
    Wrap("init schema", [&] { run.ExecScript("COMMIT"); });
  } catch (...) {
    if (run.InTransaction()) st->db_->tryExec("ROLLBACK");
    throw;
  }
  return st;
}

std::unique_ptr<Store> Store::OpenReadOnly(const std::string& path) {
  InstallAllocatingShm();
  const std::string file = PlainFileName(path);
  std::unique_ptr<SQLite::Database> db;
  try {
    db = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READONLY, kBusyTimeoutMs);
    db->exec("PRAGMA foreign_keys = ON");
  } catch (const SQLite::Exception& e) {
    ThrowSql(e);
  }
  return std::unique_ptr<Store>(new Store(path, true, std::move(db)));
}

Store::Conn Store::DB() { return Conn(std::unique_lock<std::recursive_mutex>(conn_mu_), *db_); }

// ---- transactions ---------------------------------------------------------------------

void Store::WithTx(const Ctx& ctx, const std::function<void(Tx&)>& fn) {
  std::lock_guard<std::mutex> tx_lock(tx_mu_);
  std::lock_guard<std::recursive_mutex> conn_lock(conn_mu_);
  CheckCtx(ctx);
  Tx tx(*db_);
  // IMMEDIATE takes the write lock up front (waiting out the busy timeout), so a writer in
  // another process can never turn this transaction into an unretryable busy error midway.
  tx.ExecScript(read_only_ ? "BEGIN" : "BEGIN IMMEDIATE");
  auto rollback = [&] {
    if (tx.InTransaction()) db_->tryExec("ROLLBACK");
  };
  try {
    fn(tx);
  } catch (...) {
    rollback();
    throw;
  }
  try {
    tx.ExecScript("COMMIT");
  } catch (...) {
    rollback();
    throw;
  }
}

// ---- settings -------------------------------------------------------------------------

std::optional<std::string> Store::SchemaVersion() { return GetMeta("schema_version"); }

int64_t Store::SchemaVersionInt() {
  try {
    auto conn = DB();
    return StoredSchemaVersion(conn);
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<std::string> Store::GetMeta(std::string_view key) {
  auto conn = DB();
  return ReadMeta(conn, key);
}

std::string Store::GetMetaOr(std::string_view key, std::string_view def) {
  auto v = GetMeta(key);
  return v ? *v : std::string(def);
}

void WriteMeta(SqlRunner& db, std::string_view key, std::string_view value) {
  db.Exec(kMetaUpsertSQL, {std::string(key), std::string(value)});
}

void Store::SetMeta(std::string_view key, std::string_view value) {
  auto conn = DB();
  WriteMeta(conn, key, value);
}

}  // namespace brx::store
