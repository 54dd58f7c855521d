// The whole-intent save, driven by the table descriptions, the restores built on it, and
// the GeoIP prefix cache.
#include <algorithm>
#include <initializer_list>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "store/meta.h"
#include "store/schema.h"
#include "store/store.h"
#include "store/tables.h"

namespace brx::store {

namespace {

using Columns = std::vector<const ColumnDesc*>;

// The table's columns, less those named.
Columns ColumnsExcept(const TableDesc& t, std::initializer_list<std::string_view> except) {
  Columns out;
  for (const auto& c : t.columns)
    if (std::find(except.begin(), except.end(), c.name) == except.end()) out.push_back(&c);
  return out;
}

// "INSERT INTO t(c,...) VALUES(?,...)"; with row1 the row id is the literal 1 in front.
std::string InsertSQL(std::string_view table, const Columns& bound, bool row1) {
  std::string names = row1 ? "id" : "", values = row1 ? "1" : "";
  for (const auto* c : bound) {
    if (!names.empty()) {
      names += ",";
      values += ",";
    }
    names += c->name;
    values += "?";
  }
  return fmt::format("INSERT INTO {}({}) VALUES({})", table, names, values);
}

// " ON CONFLICT(key) DO UPDATE SET c=excluded.c,...".
std::string OnConflictSQL(std::string_view key, const Columns& updated) {
  std::string sets;
  for (const auto* c : updated) {
    if (!sets.empty()) sets += ",";
    sets += fmt::format("{0}=excluded.{0}", c->name);
  }
  return fmt::format(" ON CONFLICT({}) DO UPDATE SET {}", key, sets);
}

bool IsEmptyValue(const SqlValue& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  if (const auto* s = std::get_if<std::string>(&v)) return s->empty();
  return true;
}

// The value a save binds for one field: optional columns store "" and 0 as NULL, and the
// column's save rule repairs what a hand-made intent left empty.
SqlValue BindValue(const ColumnDesc& c, const void* record, const std::string& now) {
  SqlValue v = c.get(record);
  if (c.Nullable()) return IsEmptyValue(v) ? SqlValue(nullptr) : v;
  switch (c.save) {
    case SaveRule::AsIs: return v;
    case SaveRule::EmptyTakesDefault: return IsEmptyValue(v) ? c.DefaultValue() : v;
    case SaveRule::BelowOneTakesDefault: return AsInt(v) < 1 ? c.DefaultValue() : v;
    case SaveRule::EmptyTakesNow: return IsEmptyValue(v) ? SqlValue(now) : v;
  }
  return v;
}

SqlArgs BindRecord(const Columns& bound, const void* record, const std::string& now) {
  SqlArgs args;
  args.reserve(bound.size());
  for (const auto* c : bound) args.push_back(BindValue(*c, record, now));
  return args;
}

// Writes the intent's rows of one table as its save mode says (the refill's DELETE has run).
void SaveTable(Tx& tx, const TableDesc& t, const Intent& in, const std::string& now) {
  Columns bound;
  std::string sql;
  if (t.save == SaveMode::Refill) {
    bound = ColumnsExcept(t, {});
    sql = InsertSQL(t.name, bound, false);
  } else if (t.single_row) {
    bound = ColumnsExcept(t, {"id"});
    sql = InsertSQL(t.name, bound, true) + OnConflictSQL("id", bound);
  } else {
    bound = ColumnsExcept(t, {});
    sql = InsertSQL(t.name, bound, false) + OnConflictSQL(t.key, ColumnsExcept(t, {t.key}));
  }
  const ColumnDesc* guard = t.save_only_with.empty() ? nullptr : t.Column(t.save_only_with);
  for (size_t i = 0, n = t.intent.size(in); i < n; ++i) {
    const void* record = t.intent.row(in, i);
    // A single row written only with its identifying text: an intent without it keeps the
    // stored row (the LAN address, the box's WireGuard identity).
    if (guard && IsEmptyValue(guard->get(record))) continue;
    tx.Exec(sql, BindRecord(bound, record, now));
  }
}

void SaveIntentTx(Tx& tx, const Intent& in) {
  // The refill would empty the rule table.
  if (in.DNSRulesLeftOut) throw Error("the intent was loaded without its DNS rules");
  const std::string now = nowUTC();
  // A row the load passes over is not in any intent: the refill keeps it as stored rather
  // than losing it to a save (a rollback, an import, an undo) of an intent that never held it.
  const UnreadRows unread = UnreadableIntentRows(tx);
  for (const auto& t : AllTables())
    if (t.save == SaveMode::Refill) tx.Exec(fmt::format("DELETE FROM {}", t.name));
  for (const auto& t : AllTables())
    if (t.InIntent() && t.save != SaveMode::Untouched) SaveTable(tx, t, in, now);
  PutBackUnreadable(tx, unread);
  tx.Exec("DELETE FROM dns_blocked_service WHERE client_id IS NOT NULL AND client_id NOT IN (SELECT id FROM dns_client)");
  tx.Exec("DELETE FROM dns_client_category WHERE client_id NOT IN (SELECT id FROM dns_client)");
  // No save may leave the box without its built-in feeds (an old snapshot has none).
  tx.ExecScript(catalogSeedSQL);
}

}  // namespace

UnreadRows UnreadableIntentRows(SqlRunner& db) {
  UnreadRows out;
  for (const auto& t : AllTables())
    if (t.save == SaveMode::Refill && t.lenient_load)
      if (auto rows = UnreadableRows(db, t); !rows.empty()) out.emplace(std::string(t.name), std::move(rows));
  return out;
}

void PutBackUnreadable(Tx& tx, const UnreadRows& rows) {
  for (const auto& [table, list] : rows) {
    const TableDesc* t = FindTable(table);
    if (!t || t->save != SaveMode::Refill || !t->lenient_load) throw Error("not a table of kept rows: " + table);
    std::string names, marks;
    for (const auto& c : t->columns) {
      names += (names.empty() ? "" : ",") + std::string(c.name);
      marks += marks.empty() ? "?" : ",?";
    }
    // One whose key the intent now uses gives way to it.
    for (const auto& row : list) {
      if (row.size() != t->columns.size()) throw Error(fmt::format("a kept {} row of {} values", table, row.size()));
      tx.Exec(fmt::format("INSERT OR IGNORE INTO {} ({}) VALUES ({})", t->name, names, marks),
              SqlArgs(row.begin(), row.end()));
    }
  }
}

namespace {

// Administrators named by a backup; an existing name keeps its id and creation time.
void RestoreAdminsTx(Tx& tx, const std::vector<AdminUser>& admins) {
  const TableDesc& t = *FindTable("admin_user");
  const Columns bound = ColumnsExcept(t, {"id"});
  const std::string sql =
      InsertSQL(t.name, bound, false) + OnConflictSQL("username", ColumnsExcept(t, {"id", "username", "created_utc"}));
  const std::string now = nowUTC();
  for (const auto& u : admins) {
    if (u.Username.empty() || u.PwHash.empty()) continue;
    tx.Exec(sql, BindRecord(bound, &u, now));
  }
}

// Each listed country's cached prefixes replaced; countries not listed keep theirs.
void SaveGeoipCIDRCacheTx(Tx& tx, const std::map<std::string, std::vector<std::string>>& cache) {
  for (const auto& [cc, cidrs] : cache) {
    tx.Exec("DELETE FROM geoip_cidr WHERE cc=?", {cc});
    for (const auto& c : cidrs) tx.Exec("INSERT OR IGNORE INTO geoip_cidr(cc,cidr) VALUES(?,?)", {cc, c});
  }
}

// The manual rows of blocked_ip as a snapshot holds them. The whole-intent save leaves the
// table alone (the mirror owns its auto rows), but a revert or rollback must take back a
// manual block too: blocking one's own address is the lock-out the window exists for. A
// manual row of the snapshot wins over an auto row of the same address.
void RestoreManualBlocksTx(Tx& tx, const std::vector<BlockedIP>& rows) {
  tx.Exec("DELETE FROM blocked_ip WHERE source='manual'");
  const std::string now = nowUTC();
  for (const auto& b : rows) {
    if (b.Source != "manual" || b.Address.empty()) continue;
    tx.Exec("DELETE FROM blocked_ip WHERE address=?", {b.Address});
    const SqlArgs values{b.Address, nullIf(b.Reason), b.Hits, defstr(b.CreatedUTC, now.c_str()), nullIf(b.ExpiresUTC)};
    SqlArgs withID{b.ID};
    withID.insert(withID.end(), values.begin(), values.end());
    // An id the mirror has given to another address since: the row comes back under a new one.
    if (b.ID > 0 && tx.Exec("INSERT OR IGNORE INTO blocked_ip(id,address,source,reason,hits,created_utc,expires_utc) "
                            "VALUES(?,?,'manual',?,?,?,?)",
                            withID) > 0)
      continue;
    tx.Exec("INSERT INTO blocked_ip(address,source,reason,hits,created_utc,expires_utc) VALUES(?,'manual',?,?,?,?)", values);
  }
}

// A snapshot's or a backup's intent: the whole-intent save, then the manual blocks when the
// text lists the block list (one from before the block list was part of the intent says
// nothing about it).
void RestoreIntentTx(Tx& tx, const Intent& in, std::string_view json) {
  const Json doc = Json::parse(json, nullptr, false);
  SaveIntentTx(tx, in);
  if (doc.is_object() && doc.contains("blocked_ips")) RestoreManualBlocksTx(tx, in.BlockedIPs);
}

// The box's WireGuard key pair is its own identity, never another box's from a file.
void KeepOwnKeyPair(Tx& tx, Intent& in) {
  const auto row = tx.QueryRow("SELECT private_key,public_key FROM vpn_identity WHERE id=1");
  const bool own = row && !AsText((*row)[1]).empty();
  in.VPNIdentity.PrivateKey = own ? AsText((*row)[0]) : "";
  in.VPNIdentity.PublicKey = own ? AsText((*row)[1]) : "";
}

}  // namespace

void SaveIntentIn(Tx& tx, const Intent& in) { SaveIntentTx(tx, in); }

void Store::SaveIntent(const Ctx& ctx, const Intent& in) {
  WithTx(ctx, [&](Tx& tx) { SaveIntentTx(tx, in); });
}

void Store::RestoreFromJSON(const Ctx& ctx, std::string_view json) {
  const Intent in = Intent::FromJSON(json);
  WithTx(ctx, [&](Tx& tx) { RestoreIntentTx(tx, in, json); });
}

void RestoreBackupIn(Tx& tx, std::string_view json, const std::map<std::string, std::vector<std::string>>& geoipCache,
                     const std::optional<OperatorSettings>& settings, const UnreadRows& unread) {
  Intent in = Intent::FromJSON(json);
  KeepOwnKeyPair(tx, in);
  RestoreIntentTx(tx, in, json);
  PutBackUnreadable(tx, unread);
  RestoreAdminsTx(tx, in.AdminUsers);
  SaveGeoipCIDRCacheTx(tx, geoipCache);
  if (settings) ReplaceOperatorSettings(tx, *settings);
}

void Store::RestoreBackupFromJSON(const Ctx& ctx, std::string_view json,
                                  const std::map<std::string, std::vector<std::string>>& geoipCache,
                                  const std::optional<OperatorSettings>& settings) {
  // One transaction: a backup whose administrators do not fit leaves the box as it was,
  // rather than with the backup's intent and the old accounts.
  WithTx(ctx, [&](Tx& tx) { RestoreBackupIn(tx, json, geoipCache, settings); });
}

std::map<std::string, std::vector<std::string>> Store::GeoipCIDRCache(const Ctx& ctx) {
  if (ctx.Cancelled()) throw Error("context canceled");
  if (ctx.Expired()) throw Error("context deadline exceeded");
  std::map<std::string, std::vector<std::string>> out;
  auto db = DB();
  for (const auto& row : db.Query("SELECT cc,cidr FROM geoip_cidr ORDER BY cc,cidr"))
    out[AsText(row[0])].push_back(AsText(row[1]));
  return out;
}

void Store::SaveGeoipCIDRCache(const Ctx& ctx, const std::map<std::string, std::vector<std::string>>& cache) {
  if (cache.empty()) return;
  WithTx(ctx, [&](Tx& tx) { SaveGeoipCIDRCacheTx(tx, cache); });
}

}  // namespace brx::store
