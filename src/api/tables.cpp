// The generic table engine: list, create, update and delete of the list resources, get and
// put of the single-row tables. Each write keeps only the body members that are columns,
// validates them, audits, writes in one transaction that also records its undo, and passes
// through the apply gate, all under the mutation lock.
#include "api/tables.h"

#include <utility>

#include <boost/beast/http.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "api/dns_views.h"
#include "api/gate.h"
#include "api/area.h"
#include "api/reply.h"
#include "api/tables_area.h"
#include "api/validate.h"
#include "auth/password.h"
#include "common/error.h"
#include "common/strings.h"
#include "workers/fetchers.h"

namespace brx::api {

namespace {

constexpr std::array<Resource, 18> kResources = {{
    {"portforwards", "port_forward", "port_forward change"},
    {"wanips", "wan_ip", "nat/wan change"},
    {"geoip/countries", "geoip_country", "geoip change"},
    {"dns/feeds", "dns_feed", "dns change"},
    {"dns/rules", "dns_rule", "dns change"},
    {"dns/clients", "dns_client", "dns change"},
    {"threat/feeds", "threat_ip_feed", "threat change"},
    {"threat/rules", "threat_ip_rule", "threat change"},
    {"lan/subnets", "lan_subnet", "nat/lan change"},
    {"neverblock", "never_block", "attack/neverblock change"},
    {"blocked", "blocked_ip", "manual block change"},
    {"users", "admin_user", ""},
    {"mgmt", "mgmt_listener", "management change"},
    {"vpn/peers", "vpn_peer", "vpn change"},
    {"vpn/acl", "vpn_acl", "vpn acl change"},
    {"bandwidth", "bandwidth_limit", "shaping change"},
    {"logs/retention", "log_retention", ""},
    {"snapshots-list", "config_snapshot", "", true},
}};

constexpr std::array<Singleton, 8> kSingletons = {{
    {"dns/config", "dns_config", "dns change"},
    {"geoip", "geoip_config", "geoip change"},
    {"attack", "attack_protection", "attack change"},
    {"system", "system_settings", "system change"},
    {"lan", "lan_iface", "nat/lan change"},
    {"vpn/identity", "vpn_identity", "vpn change"},
    {"shaping", "shaping_config", "shaping change"},
    {"integration", "integration_config", ""},
}};

// Rows that go with a row of another table when it is deleted, by the schema's cascades
// or by the engine's own clean-up: the undo keeps them too.
struct Dependent {
  std::string_view parent, table, column;
  bool engineDeletes;  // false: the schema's ON DELETE does it
};
constexpr std::array<Dependent, 6> kDependents = {{
    {"dns_client", "dns_blocked_service", "client_id", true},
    {"dns_client", "dns_client_category", "client_id", true},
    {"geoip_country", "geoip_cidr", "cc", true},
    {"wan_ip", "port_forward", "wan_ip_id", false},
    {"vpn_peer", "vpn_acl", "peer_id", false},
    {"vpn_peer", "vpn_pairing", "peer_id", false},
}};

constexpr const char* kLastAdminDelete =
    "Cannot delete the last admin \xe2\x80\x94 the box would have no one who can log in. Create another admin first.";
constexpr const char* kLastAdminDemote =
    "Cannot demote the last admin \xe2\x80\x94 the box would have no one who can change it. Make another user an admin "
    "first.";
constexpr const char* kLastListenerDisable =
    "Cannot switch off the last enabled management listener \xe2\x80\x94 the box could no longer be managed. Enable "
    "another listener first.";
constexpr const char* kLastListenerDelete =
    "Cannot delete the last enabled management listener \xe2\x80\x94 the box could no longer be managed. Enable "
    "another listener first.";
constexpr const char* kForce2FA =
    "Set up two-factor auth on at least one admin account first (Settings \xe2\x86\x92 Users \xe2\x86\x92 Set up 2FA). "
    "Turning this on forces 2FA for every login, but no admin has an authenticator enrolled \xe2\x80\x94 every admin "
    "would be locked out.";

bool isSet(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == "(set)"; }

std::optional<int64_t> wholeNumber(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    auto s = TrimSpace(v.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) return n;
  }
  return std::nullopt;
}

// A body value as the column stores it: integer columns get the integer itself (the type
// check has refused what is not one); text columns get whole numbers as their digits
// ("443", never "443.0") and booleans as 1 or 0, like the integer columns.
store::SqlValue bindValue(const store::ColumnDesc& c, const Json& v) {
  if (v.is_null()) return nullptr;
  if (c.type != store::ColumnType::Text) {
    if (v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty()) return nullptr;
    if (auto n = wholeNumber(v)) return *n;
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean() || v.is_number())
    if (auto n = wholeNumber(v)) return *n;
  return TextForm(v);
}

// A port forward checked against the stored rows (see checkPortForward).
std::optional<std::string> portForwardRefusal(store::Store& st, const Json& body, int64_t selfID) {
  auto db = st.DB();
  return checkPortForward(db, body, selfID);
}

// The text form of a path id as a row key: integer keys as integers, so the comparison
// never depends on the column's affinity.
store::SqlValue keyValue(const store::TableDesc& t, const std::string& id) {
  const auto* c = t.Column(t.key);
  if (c && c->type != store::ColumnType::Text)
    if (auto n = wholeNumber(Json(id))) return *n;
  return id;
}

std::string joined(const std::vector<Kept>& kept, std::string_view each) {
  std::string out;
  for (const auto& k : kept) {
    if (!out.empty()) out += ",";
    out += fmt::format(fmt::runtime(each), k.column->name);
  }
  return out;
}

store::SqlArgs valuesOf(const std::vector<Kept>& kept) {
  store::SqlArgs out;
  for (const auto& k : kept) out.push_back(k.value);
  return out;
}

// The body without the secret members a client sent back unchanged as "(set)".
Json withoutSetSecrets(const store::TableDesc& t, const Json& body) {
  Json out = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (isSet(*it) && ((c && c->secret) || store::IsSecretColumn(it.key()))) continue;
    out[it.key()] = *it;
  }
  return out;
}

// "portforwards" from "/api/portforwards" or "/api/portforwards/7".
std::string urlKey(const Call& c, bool withID) {
  std::string_view p = c.Path();
  p.remove_prefix(std::string_view("/api/").size());
  if (withID) p = p.substr(0, p.rfind('/'));
  return std::string(p);
}

struct Target {
  const Resource* res = nullptr;
  const store::TableDesc* t = nullptr;
};

Target resourceOf(const Call& c, bool withID) {
  Target r;
  r.res = FindResource(urlKey(c, withID));
  if (r.res) r.t = store::FindTable(r.res->table);
  if (!r.t) throw Error("no such resource", ErrorKind::NotFound);
  return r;
}

const store::TableDesc& singletonTable(const Singleton& s) {
  const auto* t = store::FindTable(s.table);
  if (!t) throw Error("no such resource", ErrorKind::NotFound);
  return *t;
}

void replyOK(Call& c, status st = status::ok) {
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, st, o);
}

// Whether the body switches a listener off: an "enabled" member that is not 1.
bool switchesOff(const Json& body) {
  auto it = body.find("enabled");
  return it != body.end() && wholeNumber(*it) != std::optional<int64_t>(1);
}

// Whether the listener keyed by key is the only enabled one, read under the mutation lock
// so two requests at once cannot both pass.
bool lastEnabledListener(store::Store& st, const store::SqlValue& key) {
  auto db = st.DB();
  auto target = db.QueryRow("SELECT enabled FROM mgmt_listener WHERE iface=?", {key});
  auto others = db.QueryRow("SELECT COUNT(*) FROM mgmt_listener WHERE enabled=1 AND iface<>?", {key});
  return target && store::AsInt((*target)[0]) == 1 && others && store::AsInt((*others)[0]) == 0;
}

// lastEnabledListener with a failing read as a 500 of the database's text.
bool lastListener(store::Store& st, const store::SqlValue& key) {
  try {
    return lastEnabledListener(st, key);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

bool kindIsAllow(const Json& body) {
  auto it = body.find("kind");
  return it != body.end() && TextForm(*it) == "allow";
}

}  // namespace

std::span<const Resource> Resources() { return kResources; }
std::span<const Singleton> Singletons() { return kSingletons; }

const Resource* FindResource(std::string_view key) {
  for (const auto& r : kResources)
    if (r.key == key) return &r;
  return nullptr;
}

const Singleton* FindSingleton(std::string_view key) {
  for (const auto& s : kSingletons)
    if (s.key == key) return &s;
  return nullptr;
}

std::optional<Json> DecodeBody(std::string_view text) {
  Json v;
  try {
    v = ParseJSON(text);
  } catch (const std::exception&) {
    // Only the first value counts: a body with trailing text is read up to it.
    try {
      std::istringstream in{std::string(text)};
      in >> v;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!v.is_object()) return std::nullopt;
  return v;
}

std::vector<Kept> KeepColumns(const store::TableDesc& t, const Json& body, KeepKey key) {
  std::vector<Kept> out;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (!c) continue;
    if (key == KeepKey::No && (c->name == t.key || (c->secret && isSet(*it)))) continue;
    out.push_back({c, bindValue(*c, *it)});
  }
  return out;
}

Json MaskRow(const store::TableDesc& t, Json row) {
  if (!row.is_object()) return row;
  for (auto it = row.begin(); it != row.end(); ++it) {
    const auto* c = t.Column(it.key());
    if (!((c && c->secret) || store::IsSecretColumn(it.key()))) continue;
    *it = (it->is_string() && !it->get_ref<const std::string&>().empty()) ? "(set)" : "";
  }
  return row;
}

std::optional<std::string> prepAdminUser(Json& body, bool isCreate) {
  std::optional<std::string> password;
  if (auto it = body.find("password"); it != body.end() && it->is_string()) password = it->get<std::string>();
  for (const char* k : {"password", "pw_hash", "totp_secret", "totp_enabled"}) body.erase(k);
  if (auto it = body.find("role"); it != body.end() && it->is_string() && *it != "admin" && *it != "readonly")
    return std::string("Role must be admin or readonly");
  const bool blank = !password || TrimSpace(*password).empty();
  if (isCreate) {
    auto u = body.find("username");
    if (u == body.end() || !u->is_string() || TrimSpace(u->get_ref<const std::string&>()).empty())
      return std::string("Username is required");
    if (blank) return std::string("Password is required");
    if (!body.contains("role")) body["role"] = "admin";
    body["created_utc"] = store::nowUTC();
  }
  if (!blank) {
    try {
      body["pw_hash"] = auth::HashPassword(*password);
    } catch (const std::exception&) {
      return std::string("Could not secure the password");
    }
  }
  return std::nullopt;
}

// ---- handlers --------------------------------------------------------------------------

// The rows of a list resource, read and written out a chunk at a time: the reply text is
// the only thing that grows with the table, and the connection is free for other requests
// between chunks. With page or size the reply is one page ({items,total,page,size}, in the
// stored order); without, the whole table as one array, as before.
TablesArea::TablesArea(Shared& sh, Accounts& acc, TablesHooks hooks)
    : sh_(sh), St(sh.St), acc_(acc), hooks_(std::move(hooks)) {}

// Four routes per list resource, two per single-row table; a change audits as its table.
std::vector<Route> TablesArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using T = TablesArea;
  std::vector<Route> r;
  for (const auto& res : Resources()) {
    const std::string base = "/api/" + std::string(res.key), table(res.table);
    // The rows of every snapshot carry the whole intent with its secrets.
    const Guard list = res.table == "config_snapshot" ? A : S;
    r.push_back({V::get, base, list, "crudList", On<&T::crudList>});
    r.push_back({V::post, base, A, "crudCreate", On<&T::crudCreate>, table + ".create"});
    r.push_back({V::put, base + "/{id}", A, "crudUpdate", On<&T::crudUpdate>, table + ".update"});
    r.push_back({V::delete_, base + "/{id}", A, "crudDelete", On<&T::crudDelete>, table + ".delete"});
  }
  for (const auto& one : Singletons()) {
    const std::string base = "/api/" + std::string(one.key);
    r.push_back({V::get, base, S, "singletonGet", On<&T::singletonGet>});
    r.push_back({V::put, base, A, "singletonPut", On<&T::singletonPut>, std::string(one.table) + ".update"});
  }
  r.push_back({V::get, "/api/geoip/status", S, "handleGeoipStatus", On<&T::handleGeoipStatus>});
  r.push_back({V::post, "/api/threat/refresh", A, "handleThreatRefresh", On<&T::handleThreatRefresh>});
  return r;
}

namespace {

// The whole table as one array, sent kListChunk rows at a time as they are read, so a table
// of any length costs the process one chunk per listing. The first chunk is read here, so a
// table that cannot be read still answers with its error.
void streamAllRows(Call& c, store::Store& st, const store::TableDesc& t) {
  struct Cursor {
    int64_t after = std::numeric_limits<int64_t>::min();
    bool first = true;
  };
  auto next = [&st, &t, cur = Cursor()](std::string& out) mutable {
    if (cur.first) out += '[';
    const int64_t got = ListRowsAfter(st, t, cur.after, [&](const Json& row) {
      if (!cur.first) out += ',';
      cur.first = false;
      out += MarshalJSON(row);
    });
    if (got == kListChunk) return true;
    out += "]\n";
    return false;
  };
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "application/json");
  std::string piece;
  const bool more = next(piece);
  c.res.body() = std::move(piece);
  if (more) c.res.SendStream(std::move(next));
}

}  // namespace

void TablesArea::crudList(Call& c) {
  const Target r = resourceOf(c, false);
  const std::string pageArg = c.Query("page"), sizeArg = c.Query("size");
  std::string out;
  try {
    if (pageArg.empty() && sizeArg.empty()) return streamAllRows(c, St, *r.t);
    const int64_t page = clampAtoi(pageArg, 1, 1, kMaxListPage);
    const int64_t size = clampAtoi(sizeArg, kListPageSize, 1, kMaxListPageSize);
    Json items = Json::array();
    const int64_t total = ListRows(St, *r.t, ListPage{page, size}, [&](const Json& row) { items.push_back(row); });
    Json o = Json::object();
    o["items"] = std::move(items);
    o["total"] = total;
    o["page"] = page;
    o["size"] = size;
    out = MarshalJSON(o);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "application/json");
  out += '\n';
  c.res.body() = std::move(out);
}

Json RowJSON(SQLite::Statement& q, int first) {
  Json row = Json::object();
  for (int k = first; k < q.getColumnCount(); ++k) {
    const auto col = q.getColumn(k);
    auto& v = row[q.getColumnName(k)];
    if (col.isInteger()) v = col.getInt64();
    else if (col.isFloat()) v = col.getDouble();
    else if (col.isNull()) v = nullptr;
    else v = col.getString();
  }
  return row;
}

int64_t ListRows(store::Store& st, const store::TableDesc& t, std::optional<ListPage> page,
                 const std::function<void(const Json&)>& each) {
  const std::string table(t.name);
  auto readRow = [&](SQLite::Statement& q) {
    each(MaskRow(t, RowJSON(q, 1)));
  };
  try {
    if (page) {
      auto conn = st.DB();
      SQLite::Statement count(conn.Raw(), "SELECT COUNT(*) FROM " + table);
      const int64_t total = count.executeStep() ? count.getColumn(0).getInt64() : 0;
      SQLite::Statement q(conn.Raw(), "SELECT rowid,* FROM " + table + " ORDER BY rowid LIMIT ? OFFSET ?");
      q.bind(1, page->size);
      // The page is clamped, so the product stays far inside 64 bits.
      q.bind(2, (page->page - 1) * page->size);
      while (q.executeStep()) readRow(q);
      return total;
    }
    int64_t after = std::numeric_limits<int64_t>::min(), n = 0;
    for (int64_t got = kListChunk; got == kListChunk; n += got) got = ListRowsAfter(st, t, after, each);
    return n;
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

int64_t ListRowsAfter(store::Store& st, const store::TableDesc& t, int64_t& after,
                      const std::function<void(const Json&)>& each) {
  try {
    auto conn = st.DB();
    SQLite::Statement q(conn.Raw(), "SELECT rowid,* FROM " + std::string(t.name) + " WHERE rowid>? ORDER BY rowid LIMIT ?");
    q.bind(1, after);
    q.bind(2, kListChunk);
    int64_t got = 0;
    for (; q.executeStep(); ++got) {
      after = q.getColumn(0).getInt64();
      each(MaskRow(t, RowJSON(q, 1)));
    }
    return got;
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
}

void TablesArea::singletonGet(Call& c) {
  const Singleton* s = FindSingleton(urlKey(c, false));
  if (!s) throw Error("no such resource", ErrorKind::NotFound);
  const auto& t = singletonTable(*s);
  Json rows;
  try {
    rows = sh_.rowsToMaps("SELECT * FROM " + std::string(t.name) + " LIMIT 1");
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  writeJSON(c.res, status::ok, rows.empty() ? Json::object() : MaskRow(t, rows[0]));
}

void TablesArea::crudCreate(Call& c) {
  const Target r = resourceOf(c, false);
  if (r.res->readonly) throw Error("resource is read-only", ErrorKind::NotAllowed);
  auto decoded = DecodeBody(c.req.body());
  if (!decoded) throw Error("bad json", ErrorKind::BadInput);
  Json body = std::move(*decoded);
  const std::string table(r.t->name);

  if (table == "admin_user")
    if (auto msg = prepAdminUser(body, true)) throw Error(*msg, ErrorKind::BadInput);
  if (r.t->Column("created_utc") && !body.contains("created_utc")) body["created_utc"] = store::nowUTC();
  if (table == "blocked_ip") {
    auto it = body.find("source");
    if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) body["source"] = "manual";
  }
  if (auto msg = checkRequired(table, body)) throw Error(*msg, ErrorKind::BadInput);
  if (auto msg = validateRow(table, body)) throw Error(*msg, ErrorKind::BadInput);
  const auto kept = KeepColumns(*r.t, body, KeepKey::Yes);
  if (kept.empty()) throw Error("no valid columns", ErrorKind::BadInput);

  auto lock = sh_.lockMutation();
  // Checked under the lock against the stored rows, so two forwards at once cannot both pass.
  if (table == "port_forward")
    if (auto msg = portForwardRefusal(St, body, 0)) throw Error(*msg, ErrorKind::BadInput);
  sh_.audit(c, body);
  ChangeUndo undo;
  int64_t id = 0;
  try {
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      tx.Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, joined(kept, "{}"), joined(kept, "?")),
              valuesOf(kept));
      id = tx.LastInsertRowID();
      undo.DropRow(table, id);
    });
  } catch (const std::exception& e) {
    throw Error(humanizeErr(e), ErrorKind::BadInput);
  }
  if (auto err = sh_.applyChecked(std::string(r.res->reason), &undo))
    throw Error(*err, ErrorKind::Refused);
  lock.unlock();

  if (hooks_.KickDNSFeeds && (table == "dns_feed" || (table == "dns_rule" && kindIsAllow(body)))) hooks_.KickDNSFeeds();
  Json o = Json::object();
  o["id"] = id;
  writeJSON(c.res, status::created, o);
}

void TablesArea::crudUpdate(Call& c) {
  const Target r = resourceOf(c, true);
  if (r.res->readonly) throw Error("resource is read-only", ErrorKind::NotAllowed);
  auto decoded = DecodeBody(c.req.body());
  if (!decoded) throw Error("bad json", ErrorKind::BadInput);
  Json body = std::move(*decoded);
  const std::string table(r.t->name);
  const std::string& id = c.id;

  if (table == "admin_user")
    if (auto msg = prepAdminUser(body, false)) throw Error(*msg, ErrorKind::BadInput);
  if (table == "dns_feed") {
    auto it = body.find("enabled");
    const std::string on = it == body.end() ? "" : TextForm(*it);
    if (on == "1" || on == "true") {
      const auto feed = wholeNumber(Json(id)).value_or(0);
      if (auto msg = sh_.capacityGuard({feed}); !msg.empty()) throw Error(msg, ErrorKind::Conflict);
    }
  }
  const auto kept = KeepColumns(*r.t, body, KeepKey::No);
  if (kept.empty()) throw Error("no valid columns", ErrorKind::BadInput);
  if (auto msg = validateRow(table, withoutSetSecrets(*r.t, body))) throw Error(*msg, ErrorKind::BadInput);
  if (table == "mgmt_listener" && acc_.mgmtUpdateForces2FA(id, body) && !acc_.anyAdminHasTOTP())
    throw Error(kForce2FA, ErrorKind::Conflict);

  const store::SqlValue key = keyValue(*r.t, id);
  auto lock = sh_.lockMutation();
  // Checked under the lock, so two demotions at once cannot both pass.
  if (table == "admin_user") {
    auto role = body.find("role");
    if (role != body.end() && role->is_string() && *role != "admin") {
      bool lastAdmin = false;
      try {
        auto db = St.DB();
        auto target = db.QueryRow("SELECT role FROM admin_user WHERE id=?", {key});
        auto others = db.QueryRow("SELECT COUNT(*) FROM admin_user WHERE role='admin' AND id<>?", {key});
        lastAdmin = target && store::AsText((*target)[0]) == "admin" && others && store::AsInt((*others)[0]) == 0;
      } catch (const std::exception& e) {
        throw Error(e.what());
      }
      if (lastAdmin) throw Error(kLastAdminDemote, ErrorKind::Conflict);
    }
  }
  if (table == "mgmt_listener" && switchesOff(body)) {
    if (lastListener(St, key)) throw Error(kLastListenerDisable, ErrorKind::Conflict);
  }
  if (const auto* self = std::get_if<int64_t>(&key); self && table == "port_forward")
    if (auto msg = portForwardRefusal(St, body, *self)) throw Error(*msg, ErrorKind::BadInput);
  sh_.audit(c, body);
  ChangeUndo undo;
  try {
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      undo.KeepRows(tx, table, r.t->key, key);
      std::optional<store::SqlRow> before;
      if (table == "admin_user") before = tx.QueryRow("SELECT username,pw_hash FROM admin_user WHERE id=?", {key});
      auto args = valuesOf(kept);
      args.push_back(key);
      tx.Exec(fmt::format("UPDATE {} SET {} WHERE {}=?", table, joined(kept, "{}=?"), r.t->key), args);
      // A new password or name ends every session of the account, in the same transaction.
      if (before) {
        auto after = tx.QueryRow("SELECT username,pw_hash FROM admin_user WHERE id=?", {key});
        if (after && *after != *before) acc_.RevokeUserSessions(store::AsText((*before)[0]));
      }
    });
  } catch (const std::exception& e) {
    throw Error(humanizeErr(e), ErrorKind::BadInput);
  }
  if (auto err = sh_.applyChecked(std::string(r.res->reason), &undo))
    throw Error(*err, ErrorKind::Refused);
  lock.unlock();

  if (hooks_.KickDNSFeeds) {
    bool kick = table == "dns_feed";
    if (table == "dns_rule") {
      try {
        auto k = St.DB().QueryRow("SELECT kind FROM dns_rule WHERE id=?", {key});
        kick = k && store::AsText((*k)[0]) == "allow";
      } catch (const std::exception&) {
      }
    }
    if (kick) hooks_.KickDNSFeeds();
  }
  replyOK(c);
}

void TablesArea::crudDelete(Call& c) {
  const Target r = resourceOf(c, true);
  if (r.res->readonly) throw Error("resource is read-only", ErrorKind::NotAllowed);
  const std::string table(r.t->name);
  const store::SqlValue key = keyValue(*r.t, c.id);

  auto lock = sh_.lockMutation();
  if (table == "admin_user") {
    bool lastAdmin = false;
    try {
      auto others = St.DB().QueryRow("SELECT COUNT(*) FROM admin_user WHERE role='admin' AND id<>?", {key});
      lastAdmin = !others || store::AsInt((*others)[0]) == 0;
    } catch (const std::exception& e) {
      throw Error(e.what());
    }
    if (lastAdmin) throw Error(kLastAdminDelete, ErrorKind::Conflict);
  }
  if (table == "mgmt_listener") {
    if (lastListener(St, key)) throw Error(kLastListenerDelete, ErrorKind::Conflict);
  }
  bool allowRule = false;
  if (table == "dns_rule") {
    try {
      auto k = St.DB().QueryRow("SELECT kind FROM dns_rule WHERE id=?", {key});
      allowRule = k && store::AsText((*k)[0]) == "allow";
    } catch (const std::exception&) {
    }
  }
  Json detail = Json::object();
  detail["id"] = c.id;
  sh_.audit(c, detail);
  ChangeUndo undo;
  try {
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      undo.KeepRows(tx, table, r.t->key, key);
      for (const auto& d : kDependents)
        if (d.parent == table) undo.KeepRows(tx, d.table, d.column, key);
      std::optional<store::SqlRow> user;
      if (table == "admin_user") user = tx.QueryRow("SELECT username FROM admin_user WHERE id=?", {key});
      tx.Exec(fmt::format("DELETE FROM {} WHERE {}=?", table, r.t->key), {key});
      for (const auto& d : kDependents)
        if (d.parent == table && d.engineDeletes) tx.Exec(fmt::format("DELETE FROM {} WHERE {}=?", d.table, d.column), {key});
      if (user) acc_.RevokeUserSessions(store::AsText((*user)[0]));
    });
  } catch (const std::exception& e) {
    throw Error(humanizeErr(e), ErrorKind::BadInput);
  }
  if (auto err = sh_.applyChecked(std::string(r.res->reason), &undo))
    throw Error(*err, ErrorKind::Refused);
  lock.unlock();

  if (hooks_.KickDNSFeeds && (table == "dns_feed" || allowRule)) hooks_.KickDNSFeeds();
  replyOK(c);
}

void TablesArea::singletonPut(Call& c) {
  const Singleton* s = FindSingleton(urlKey(c, false));
  if (!s) throw Error("no such resource", ErrorKind::NotFound);
  const auto& t = singletonTable(*s);
  const std::string table(t.name);
  auto decoded = DecodeBody(c.req.body());
  if (!decoded) throw Error("bad json", ErrorKind::BadInput);
  const Json body = std::move(*decoded);
  const auto kept = KeepColumns(t, body, KeepKey::No);
  if (kept.empty()) throw Error("no valid columns", ErrorKind::BadInput);
  if (auto msg = validateRow(table, withoutSetSecrets(t, body))) throw Error(*msg, ErrorKind::BadInput);

  auto lock = sh_.lockMutation();
  sh_.audit(c, body);
  ChangeUndo undo;
  try {
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      undo.KeepRows(tx, table, "id", int64_t{1});
      if (tx.Exec(fmt::format("UPDATE {} SET {} WHERE id=1", table, joined(kept, "{}=?")), valuesOf(kept)) == 0)
        tx.Exec(fmt::format("INSERT INTO {} (id,{}) VALUES (1,{})", table, joined(kept, "{}"), joined(kept, "?")),
                valuesOf(kept));
    });
  } catch (const std::exception& e) {
    throw Error(humanizeErr(e), ErrorKind::BadInput);
  }
  if (auto err = sh_.applyChecked(std::string(s->reason), &undo))
    throw Error(*err, ErrorKind::Refused);
  lock.unlock();

  if (table == "dns_config" && hooks_.ApplyFilterConfig) hooks_.ApplyFilterConfig();
  replyOK(c);
}

void TablesArea::handleThreatRefresh(Call& c) {
  // The operator asks for a fetch now: every enabled feed becomes due, as the DNS feeds'
  // refresh forces its downloads; the cycle sets each feed's next time again.
  try {
    St.DB().Exec("UPDATE threat_ip_feed SET next_sync=NULL WHERE enabled=1");
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (hooks_.RefetchNow) hooks_.RefetchNow(c.ctx);
  else if (hooks_.RefetchFeeds) hooks_.RefetchFeeds();
  try {
    writeJSON(c.res, status::ok, workers::ThreatFeedsStatus(St));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

void TablesArea::handleGeoipStatus(Call& c) {
  try {
    writeJSON(c.res, status::ok, workers::GeoipStatus(St));
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace brx::api
