// The intent store: the one SQLite connection of the process, schema and migrations,
// transactions, the settings table, and the whole-intent load and save.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ctx.h"
#include "store/intent.h"

namespace brx::store {

inline constexpr int kCurrentSchemaVersion = 2;
inline constexpr const char* kDefaultDBPath = "/var/lib/brx/intent.db";

// The store's time text: UTC RFC 3339 with whole seconds and "Z".
std::string nowUTC();

// The one upsert form of every schema_meta writer: binds (key, value).
inline constexpr const char* kMetaUpsertSQL =
    "INSERT INTO schema_meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// A value bound to a statement parameter or read from a column.
using SqlValue = std::variant<std::nullptr_t, int64_t, std::string>;
using SqlArgs = std::vector<SqlValue>;
using SqlRow = std::vector<SqlValue>;

// Binding conversions of the whole-intent save.
SqlValue nullIf(const std::string& s);
SqlValue defstr(const std::string& s, const char* def);

// Text and integer readings of a column value (NULL reads as "" / 0).
std::string AsText(const SqlValue& v);
int64_t AsInt(const SqlValue& v);

// Statement helpers over a connection the caller holds (inside WithTx, or under Conn).
class SqlRunner {
 public:
  explicit SqlRunner(SQLite::Database& db) : db_(db) {}
  // Runs one statement with bound arguments; returns the number of rows changed.
  int Exec(std::string_view sql, const SqlArgs& args = {});
  // Runs a text of several statements with no arguments.
  void ExecScript(std::string_view sql);
  // Every row of a query, read to the end before returning.
  std::vector<SqlRow> Query(std::string_view sql, const SqlArgs& args = {});
  // The first row, if any.
  std::optional<SqlRow> QueryRow(std::string_view sql, const SqlArgs& args = {});
  int64_t LastInsertRowID();
  // True while a transaction is open on the connection.
  bool InTransaction();
  SQLite::Database& Raw() { return db_; }

 private:
  SQLite::Database& db_;
};

// The transaction handed to a WithTx function: every statement inside goes through it.
class Tx : public SqlRunner {
 public:
  using SqlRunner::SqlRunner;
};

}  // namespace brx::store

namespace brx::api {
class Shared;
}

namespace brx::store {

// The transaction of a stored change of the API: only the API's change path makes one,
// inside the transaction that also writes the change's audit row and keeps its undo. The
// writers of the rows the API changes take it, so a handler cannot reach them beside that
// path: there is no other way to get one.
class ChangeTx : public Tx {
 private:
  friend class api::Shared;
  explicit ChangeTx(Tx& tx) : Tx(tx.Raw()) {}
};

// Operator settings of schema_meta by key (store/meta.h lists them).
using OperatorSettings = std::map<std::string, std::string, std::less<>>;

// Whether a load reads the DNS rules: they can number hundreds of thousands, and most
// readers of the intent never look at them.
enum class IntentRules { Loaded, LeftOut };

// What an apply pass works from: the intent without its DNS rules, and the JSON text of the
// whole intent, rules included, for the pass's snapshot.
struct IntentForApply {
  Intent in;
  std::string json;
};

// Each stored DNS rule as the whole-intent load reads it, in the load's order, without a
// list of them. Call inside a transaction or under Store::DB.
void EachDNSRuleRecord(SqlRunner& db, const std::function<void(const DNSRule&)>& fn);
// The rows of the DNS half that the last load passed over because a value cannot be read
// ("dns_rule.kind in row id 7: ..."), each said once at warning; they stay stored.
std::vector<std::string> PassedOverRows();
// The rows of a lenient table that the load passes over, as stored (its columns in order).
struct TableDesc;
std::vector<SqlRow> UnreadableRows(SqlRunner& db, const TableDesc& t);
// Those rows of every lenient table the whole-intent save refills, by table: a backup
// carries them beside the intent, which cannot hold them.
using UnreadRows = std::map<std::string, std::vector<SqlRow>, std::less<>>;
UnreadRows UnreadableIntentRows(SqlRunner& db);
// Puts such rows back, each unless its key is taken by then. Throws brx::Error for a table
// that is not a lenient refilled one or a row of another width.
void PutBackUnreadable(Tx& tx, const UnreadRows& rows);

// The whole-intent save and the backup restore (Store::SaveIntent, RestoreBackupFromJSON)
// as steps of the caller's transaction.
void SaveIntentIn(Tx& tx, const Intent& in);
void RestoreBackupIn(Tx& tx, std::string_view json,
                     const std::map<std::string, std::vector<std::string>>& geoipCache = {},
                     const std::optional<OperatorSettings>& settings = std::nullopt, const UnreadRows& unread = {});

class Store {
 public:
  // Opens or creates the database read-write (0600 files) and brings it to the current
  // data model. Throws brx::Error with the step's context ("init schema: ...").
  static std::unique_ptr<Store> Open(const std::string& path);
  // Opens an existing database read-only; no schema work.
  static std::unique_ptr<Store> OpenReadOnly(const std::string& path);
  ~Store();

  const std::string& Path() const { return path_; }
  bool ReadOnly() const { return read_only_; }

  // A locked view of the connection for single statements and queries: the lock is held
  // for the view's life, so read every row before dropping it. Never call WithTx while
  // holding one (WithTx takes the transaction mutex before the connection's).
  class Conn : public SqlRunner {
   public:
    Conn(std::unique_lock<std::recursive_mutex> lk, SQLite::Database& db) : SqlRunner(db), lk_(std::move(lk)) {}

   private:
    std::unique_lock<std::recursive_mutex> lk_;
  };
  Conn DB();

  // Runs fn inside one transaction under the store's transaction mutex; commits when fn
  // returns, rolls back and rethrows when it throws.
  void WithTx(const Ctx& ctx, const std::function<void(Tx&)>& fn);

  // Reads every intent table into a fresh Intent, inside one read transaction so a
  // concurrent save is never seen half-way.
  Intent LoadIntent(const Ctx& ctx, IntentRules rules = IntentRules::Loaded);
  // Both halves out of one read transaction, the rules read row by row into the text, so
  // the snapshot holds what the pass renders and no list of the rules is ever made.
  IntentForApply LoadIntentForApply(const Ctx& ctx);
  // Writes the whole intent back in one transaction.
  void SaveIntent(const Ctx& ctx, const Intent& in);
  // A snapshot's intent, for a rollback or a revert: the whole-intent save plus the manual
  // rows of blocked_ip (when the snapshot lists the block list), in one transaction.
  void RestoreFromJSON(const Ctx& ctx, std::string_view json);
  // The whole box of a backup in one transaction: the intent with its manual blocks (when
  // the file lists the block list), the administrator accounts, the GeoIP prefixes it
  // carries (each listed country's replaced, the others kept) and the operator settings
  // (nullopt: the file has none and the box's stay). The box keeps its own WireGuard key
  // pair; a box without one yet takes none from the file.
  void RestoreBackupFromJSON(const Ctx& ctx, std::string_view json,
                             const std::map<std::string, std::vector<std::string>>& geoipCache = {},
                             const std::optional<OperatorSettings>& settings = std::nullopt);

  std::map<std::string, std::vector<std::string>> GeoipCIDRCache(const Ctx& ctx);
  void SaveGeoipCIDRCache(const Ctx& ctx, const std::map<std::string, std::vector<std::string>>& cache);

  // The stored schema_version text; nullopt when the row is missing.
  std::optional<std::string> SchemaVersion();
  // The same as an integer; 0 when missing or unreadable.
  int64_t SchemaVersionInt();

  // schema_meta, written everywhere with the one upsert form.
  std::optional<std::string> GetMeta(std::string_view key);
  std::string GetMetaOr(std::string_view key, std::string_view def);
  void SetMeta(std::string_view key, std::string_view value);

  // Audit rows held back from the syslog copy (store::AuditHold).
  void HoldAuditRow(int64_t id);
  void ReleaseAuditRow(int64_t id);
  // The lowest held row; 0 when none is.
  int64_t FirstHeldAuditRow();
  // Every held row, lowest first.
  std::vector<int64_t> HeldAuditRows();

 private:
  Store(std::string path, bool read_only, std::unique_ptr<SQLite::Database> db);
  // The load inside a read transaction the caller holds.
  Intent loadIn(SqlRunner& db, IntentRules rules);

  std::string path_;
  bool read_only_;
  std::unique_ptr<SQLite::Database> db_;
  std::recursive_mutex conn_mu_;  // one statement (or one transaction) at a time
  std::mutex tx_mu_;              // serialises WithTx, as the lock order expects
  std::mutex held_mu_;            // held_audit_
  std::multiset<int64_t> held_audit_;
};

}  // namespace brx::store
