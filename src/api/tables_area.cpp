// The generic table engine: list, create, update and delete of the list resources, get and
// put of the single-row tables, all read off the resource table. Each write keeps only the
// body members that are columns, validates them, audits, writes in one transaction that
// also records its undo, and passes through the apply gate, all under the mutation lock.
#include "api/tables_area.h"

#include <utility>

#include <boost/beast/http.hpp>

#include <limits>
#include <map>

#include "api/area.h"
#include "api/dns_views.h"
#include "api/gate.h"
#include "api/reply.h"
#include "api/tables.h"
#include "api/validate.h"
#include "apply/applier.h"
#include "common/error.h"
#include "common/strings.h"
#include "store/table_guards.h"
#include "workers/fetchers.h"

namespace brx::api {

namespace {

// The text form of a path id as a row key: integer keys as integers, so the comparison
// never depends on the column's affinity.
store::SqlValue keyValue(const store::TableDesc& t, const std::string& id) {
  const auto* c = t.Column(t.key);
  if (c && c->type != store::ColumnType::Text)
    if (auto n = WholeNumber(Json(id))) return *n;
  return id;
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
  const RowHooks& hooks() const {
    static constexpr RowHooks kNone{};
    return res->hooks ? *res->hooks : kNone;
  }
};

Target target(const Resource* res) {
  Target r{res, res ? store::FindTable(res->table) : nullptr};
  if (!r.t) throw Error("no such resource", ErrorKind::NotFound);
  return r;
}

Target resourceOf(const Call& c, bool withID) { return target(FindResource(urlKey(c, withID))); }
Target singletonOf(const Call& c) { return target(FindSingleton(urlKey(c, false))); }

void replyOK(Call& c, const std::vector<apply::StepFailure>& failed = {}, const ParsedRow* parsed = nullptr) {
  Json o = Json::object();
  o["ok"] = true;
  if (parsed) AddRewritten(o, *parsed);
  AddFailedSteps(o, failed);
  writeJSON(c.res, status::ok, o);
}

bool kindIsAllow(const Json& body) {
  auto it = body.find("kind");
  return it != body.end() && TextForm(*it) == "allow";
}

// Whether the stored row keyed by key is one of kind "allow"; a failed read says no.
bool storedIsAllow(store::Store& st, const store::TableDesc& t, const store::SqlValue& key) {
  try {
    auto db = st.DB();
    auto k = store::ColumnOfRow(db, t, "kind", key);
    return k && store::AsText(*k) == "allow";
  } catch (const std::exception&) {
    return false;
  }
}

// The rows that go with a deleted row: the schema's foreign keys onto the table's key, then
// the engine's own clean-ups.
struct Dependent {
  std::string table, column;
  bool engineDeletes;
};
std::vector<Dependent> dependentsOf(store::SqlRunner& db, const Resource& res, const store::TableDesc& t) {
  std::vector<Dependent> out;
  for (auto& ref : store::ReferencesTo(db, t.name))
    if (ref.to.empty() || ref.to == t.key) out.push_back({std::move(ref.table), std::move(ref.column), false});
  for (const auto& c : res.cleanUp) out.push_back({std::string(c.table), std::string(c.column), true});
  return out;
}

}  // namespace

// ---- handlers --------------------------------------------------------------------------

TablesArea::TablesArea(AreaDeps& d) : sh_(d.sh), St(d.sh.St), acc_(d.accounts) {}

// Four routes per list resource, two per single-row table; a change audits as its table.
std::vector<Route> TablesArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using T = TablesArea;
  std::vector<Route> r;
  for (const auto& res : Resources()) {
    const std::string base = "/api/" + std::string(res.key), table(res.table);
    r.push_back({V::get, base, res.listGuard, "crudList", On<&T::crudList>});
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
// The rows of a table that the ruleset in place leaves out, by id, and why.
using LeftOut = std::map<int64_t, std::string>;

LeftOut leftOutOf(const apply::Applier& app, std::string_view table) {
  LeftOut out;
  for (const auto& r : app.LeftOutRows())
    if (r.table == table) out.emplace(r.id, r.why);
  return out;
}

// The row as listed: one the ruleset leaves out says why on itself.
Json listed(const Json& row, const LeftOut& leftOut) {
  if (leftOut.empty()) return row;
  const auto id = WholeNumber(row.value("id", Json()));
  const auto it = id ? leftOut.find(*id) : leftOut.end();
  if (it == leftOut.end()) return row;
  Json marked = row;
  marked["left_out"] = "left out of the firewall ruleset: " + it->second;
  return marked;
}

void streamAllRows(Call& c, store::Store& st, const store::TableDesc& t, LeftOut leftOut) {
  struct Cursor {
    int64_t after = std::numeric_limits<int64_t>::min();
    bool first = true;
  };
  auto next = [&st, &t, cur = Cursor(), leftOut = std::move(leftOut)](std::string& out) mutable {
    if (cur.first) out += '[';
    const int64_t got = ListRowsAfter(st, t, cur.after, [&](const Json& row) {
      if (!cur.first) out += ',';
      cur.first = false;
      out += MarshalJSON(listed(row, leftOut));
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

// The rows of a list resource, read and written out a chunk at a time: the reply text is
// the only thing that grows with the table, and the connection is free for other requests
// between chunks. With page or size the reply is one page ({items,total,page,size}).
void TablesArea::crudList(Call& c) {
  const Target r = resourceOf(c, false);
  const std::string pageArg = c.Query("page"), sizeArg = c.Query("size");
  std::string out;
  try {
    LeftOut leftOut = leftOutOf(sh_.App, r.t->name);
    if (pageArg.empty() && sizeArg.empty()) return streamAllRows(c, St, *r.t, std::move(leftOut));
    const int64_t page = clampAtoi(pageArg, 1, 1, kMaxListPage);
    const int64_t size = clampAtoi(sizeArg, kListPageSize, 1, kMaxListPageSize);
    Json items = Json::array();
    const int64_t total =
        ListRows(St, *r.t, ListPage{page, size}, [&](const Json& row) { items.push_back(listed(row, leftOut)); });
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

void TablesArea::singletonGet(Call& c) {
  const Target r = singletonOf(c);
  std::optional<Json> row;
  {
    auto db = St.DB();
    row = store::FirstRow(db, *r.t);
  }
  writeJSON(c.res, status::ok, row ? MaskRow(*r.t, std::move(*row)) : Json::object());
}

namespace {

// The blocklist kick of a change whose resource kicks for every row, or for allow rows
// when this one is.
uint8_t feedKick(const Resource& res, bool allowRow) {
  const bool kick = res.Triggers(Trigger::KickFeeds) || (res.Triggers(Trigger::KickFeedsForAllowRows) && allowRow);
  return kick ? static_cast<uint8_t>(Trigger::KickFeeds) : 0;
}

}  // namespace

void TablesArea::crudCreate(Call& c) {
  const Target r = resourceOf(c, false);
  if (r.res->readonly) throw Error("resource is read-only", ErrorKind::NotAllowed);
  auto decoded = DecodeBody(c.req.body());
  if (!decoded) throw Error("bad json", ErrorKind::BadInput);
  Json body = std::move(*decoded);
  const std::string table(r.t->name);
  const RowHooks& h = r.hooks();
  RowEnv env{St, sh_, acc_};

  if (h.prepare) h.prepare(env, Change::Create, "", body);
  if (r.t->Column("created_utc") && !body.contains("created_utc")) body["created_utc"] = store::nowUTC();
  if (auto msg = checkRequired(table, body)) throw Error(*msg, ErrorKind::BadInput);
  // The body is parsed once: what is checked, bound and audited is what its columns made of it.
  ParsedRow parsed = ParseRowOrRefuse(*r.t, body, KeepKey::Yes);
  if (auto msg = checkRowRules(table, body)) throw Error(*msg, ErrorKind::BadInput);
  auto& kept = parsed.kept;
  if (kept.empty()) throw Error("no valid columns", ErrorKind::BadInput);
  KeepBlanksOfAbsent(*r.t, body, kept);

  int64_t id = 0;
  const auto failed = sh_.change(c, {.detail = StoredDetail(body, kept),
                 .applying = r.res->reason,
                 .check = [&] {
                   if (h.checkStored) h.checkStored(env, Change::Create, nullptr, body);
                 },
                 .write =
                     [&](store::ChangeTx& tx, ChangeUndo& undo) {
                       id = store::InsertRow(tx, *r.t, kept);
                       undo.DropRow(table, id);
                     },
                 .triggers = feedKick(*r.res, kindIsAllow(body))});
  Json o = Json::object();
  o["id"] = id;
  AddRewritten(o, parsed);
  AddFailedSteps(o, failed);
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
  const RowHooks& h = r.hooks();
  RowEnv env{St, sh_, acc_};

  if (h.prepare) h.prepare(env, Change::Update, id, body);
  const ParsedRow parsed = ParseRowOrRefuse(*r.t, body, KeepKey::No);
  const auto& kept = parsed.kept;
  if (kept.empty()) throw Error("no valid columns", ErrorKind::BadInput);
  if (auto msg = checkRowRules(table, body)) throw Error(*msg, ErrorKind::BadInput);
  if (h.check) h.check(env, Change::Update, id, body);

  const store::SqlValue key = keyValue(*r.t, id);
  const auto failed = sh_.change(c, {.detail = StoredDetail(body, kept),
                 .applying = r.res->reason,
                 .check = [&] {
                   if (h.checkStored) h.checkStored(env, Change::Update, key, body);
                 },
                 .write =
                     [&](store::ChangeTx& tx, ChangeUndo& undo) {
                       undo.KeepRows(tx, table, r.t->key, key);
                       std::optional<store::SqlRow> before;
                       if (h.before) before = h.before(tx, Change::Update, key);
                       store::UpdateRow(tx, *r.t, key, kept);
                       if (h.after) h.after(env, tx, Change::Update, key, before);
                     }});
  // The row as it is now decides the kick: an update may make it an allow row or end one.
  if (r.res->Triggers(Trigger::KickFeeds) || r.res->Triggers(Trigger::KickFeedsForAllowRows))
    sh_.runTriggers(feedKick(*r.res, r.res->Triggers(Trigger::KickFeedsForAllowRows) && storedIsAllow(St, *r.t, key)));
  replyOK(c, failed, &parsed);
}

void TablesArea::crudDelete(Call& c) {
  const Target r = resourceOf(c, true);
  if (r.res->readonly) throw Error("resource is read-only", ErrorKind::NotAllowed);
  const std::string table(r.t->name);
  const store::SqlValue key = keyValue(*r.t, c.id);
  const RowHooks& h = r.hooks();
  RowEnv env{St, sh_, acc_};

  Json detail = Json::object();
  detail["id"] = c.id;
  bool allowRow = false;
  StoredChange ch{.detail = detail,
                  .applying = r.res->reason,
                  .check =
                      [&] {
                        if (h.checkStored) h.checkStored(env, Change::Delete, key, Json::object());
                        allowRow = r.res->Triggers(Trigger::KickFeedsForAllowRows) && storedIsAllow(St, *r.t, key);
                      },
                  .write = [&](store::ChangeTx& tx, ChangeUndo& undo) {
                    const auto dependents = dependentsOf(tx, *r.res, *r.t);
                    undo.KeepRows(tx, table, r.t->key, key);
                    for (const auto& d : dependents) undo.KeepRows(tx, d.table, d.column, key);
                    std::optional<store::SqlRow> before;
                    if (h.before) before = h.before(tx, Change::Delete, key);
                    store::DeleteRow(tx, *r.t, key);
                    for (const auto& d : dependents)
                      if (d.engineDeletes) store::DeleteWhere(tx, d.table, d.column, key);
                    if (h.after) h.after(env, tx, Change::Delete, key, before);
                  }};
  const auto failed = sh_.change(c, std::move(ch));
  // The row as it was stored decides the kick (read by the check).
  sh_.runTriggers(feedKick(*r.res, allowRow));
  replyOK(c, failed);
}

void TablesArea::singletonPut(Call& c) {
  const Target r = singletonOf(c);
  const std::string table(r.t->name);
  auto decoded = DecodeBody(c.req.body());
  if (!decoded) throw Error("bad json", ErrorKind::BadInput);
  const Json body = std::move(*decoded);
  const ParsedRow parsed = ParseRowOrRefuse(*r.t, body, KeepKey::No);
  const auto& kept = parsed.kept;
  if (kept.empty()) throw Error("no valid columns", ErrorKind::BadInput);
  if (auto msg = checkRowRules(table, body)) throw Error(*msg, ErrorKind::BadInput);

  const auto failed = sh_.change(c, {.detail = StoredDetail(body, kept),
                 .applying = r.res->reason,
                 .write =
                     [&](store::ChangeTx& tx, ChangeUndo& undo) {
                       // A put onto no row makes it: a new row names every required column.
                       if (!store::FirstRow(tx, *r.t))
                         if (auto msg = checkRequired(table, body)) throw Error(*msg, ErrorKind::BadInput);
                       undo.KeepRows(tx, table, "id", int64_t{1});
                       store::PutFirstRow(tx, *r.t, kept);
                     },
                 .triggers = static_cast<uint8_t>(r.res->triggers & static_cast<uint8_t>(Trigger::ReloadFilter))});
  replyOK(c, failed, &parsed);
}

void TablesArea::handleThreatRefresh(Call& c) {
  // The operator asks for a fetch now: every enabled feed becomes due, as the DNS feeds'
  // refresh forces its downloads; the cycle sets each feed's next time again.
  {
    auto db = St.DB();
    store::MarkThreatFeedsDue(db);
  }
  if (sh_.Caps.RefetchNow) sh_.Caps.RefetchNow(c.ctx);
  else if (sh_.Caps.RefetchFeeds) sh_.Caps.RefetchFeeds();
  writeJSON(c.res, status::ok, workers::ThreatFeedsStatus(St));
}

void TablesArea::handleGeoipStatus(Call& c) { writeJSON(c.res, status::ok, workers::GeoipStatus(St)); }

}  // namespace brx::api
