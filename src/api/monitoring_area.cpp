// Monitoring endpoints: the metrics samples, the live connection tracker with the traffic
// per LAN host, the ruleset's port-forward and GeoIP counters, the audit trail, and the
// alert rules, targets and history. The kernel's state is read through conntrack and nft
// at request time; nothing here is stored except the alert tables.
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/area.h"
#include "api/monitoring_area.h"
#include "api/reply.h"
#include "api/tables.h"
#include "api/validate.h"
#include "common/error.h"
#include "common/exec.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/number.h"
#include "common/priority.h"
#include "common/strings.h"
#include "store/alerts.h"
#include "store/audit.h"
#include "store/lan.h"
#include "store/rows.h"
#include "workers/alerts.h"

namespace brx::api {

namespace {

constexpr int64_t kDefaultConnLimit = 2000;
constexpr int64_t kMaxConnLimit = 20000;
constexpr size_t kMaxBandwidthHosts = 50;
constexpr int64_t kAuditListLimit = 500;
// The tracker's whole listing is read and parsed below the other readers' priority, so
// they get the cores first.
constexpr int kListingNice = 5;

const RE2& reCounter() {
  static const RE2 re(R"(counter packets (\d+) bytes (\d+))");
  return re;
}
const RE2& rePFID() {
  static const RE2 re(R"re(comment "pf-(\d+)")re");
  return re;
}
const RE2& reSrc() {
  static const RE2 re(R"(src=(\d+\.\d+\.\d+\.\d+))");
  return re;
}
const RE2& reBytes() {
  static const RE2 re(R"(bytes=(\d+))");
  return re;
}

// A kernel counter; digits that do not fit read as 0.
uint64_t parseCount(std::string_view s) {
  return ParseNumber<uint64_t>(s).value_or(0);
}

// Runs argv and hands fn each line of its standard output as it is read, then (withErr) those
// of its standard error, numbered on over all of them: the listing itself is never held, so
// a table of any size is read whole. False when the program could not run or failed.
bool eachOutputLine(exec::Runner& runner, const Ctx& ctx, std::vector<std::string> argv, bool withErr,
                    const std::function<void(size_t, std::string_view)>& fn) {
  size_t n = 0;
  exec::LineReader lines([&](std::string_view line) { fn(n++, line); });
  try {
    const auto r = runner.Run(ctx, exec::Cmd{std::move(argv), std::nullopt, lines.Sink()});
    if (!r.Ok()) return false;
    if (withErr) lines.Feed(r.err);
    lines.Finish();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Every capture of re's first group along line, in order.
std::vector<std::string_view> allCaptures(std::string_view line, const RE2& re) {
  std::vector<std::string_view> out;
  re2::StringPiece rest(line.data(), line.size());
  re2::StringPiece m;
  while (RE2::FindAndConsume(&rest, re, &m)) out.emplace_back(m.data(), m.size());
  return out;
}

// Whether line is a flow of `conntrack -L -o extended`: its family first and an address
// from the sixth field on. Cheap, so every line of a large table is counted without being
// parsed.
bool isFlowLine(std::string_view line) {
  size_t field = 0;
  for (size_t i = 0; i < line.size();) {
    if (IsASCIISpace(line[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && !IsASCIISpace(line[end])) ++end;
    const std::string_view f = line.substr(i, end - i);
    if (field == 0 && f != "ipv4" && f != "ipv6") return false;
    if (field >= 5 && f.starts_with("src=")) return true;
    ++field;
    i = end;
  }
  return false;
}

// One flow of `conntrack -L -o extended` as the console shows it: the original direction's
// addresses and ports, the protocol's state when it has one, and the packets and bytes of
// both directions when accounting is on. nullopt for anything that is not a flow line, such
// as the tracker's closing "N flow entries have been shown.".
std::optional<Json> parseFlow(std::string_view line) {
  if (!isFlowLine(line)) return std::nullopt;
  const auto fields = SplitFields(line);
  Json row = Json::object();
  row["family"] = std::string(fields[0]);
  row["proto"] = std::string(fields[2]);
  uint64_t packets = 0, bytes = 0;
  bool counted = false;
  int tuple = 0;  // 1 while reading the original direction, 2 the reply
  for (size_t i = 5; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    const auto eq = f.find('=');
    if (eq == std::string_view::npos) {
      // The state stands before the first tuple: ESTABLISHED, TIME_WAIT, ...
      if (tuple == 0 && !f.empty() && f.front() != '[') row["state"] = std::string(f);
      continue;
    }
    const std::string_view key = f.substr(0, eq), value = f.substr(eq + 1);
    if (key == "src") ++tuple;
    if (key == "packets" || key == "bytes") {
      (key == "packets" ? packets : bytes) += parseCount(value);
      counted = true;
      continue;
    }
    if (tuple != 1) continue;
    if (key == "src") row["src"] = std::string(value);
    else if (key == "dst") row["dst"] = std::string(value);
    else if (key == "sport" || key == "dport") {
      if (auto port = ParseDigits(value); port && *port <= 65535) row[std::string(key)] = *port;
    }
  }
  if (!row.contains("src")) return std::nullopt;
  if (counted) {
    row["packets"] = packets;
    row["bytes"] = bytes;
  }
  return row;
}

// The value of the first "key=" field at or after from in line, and where it ends.
std::pair<std::string_view, size_t> fieldAfter(std::string_view line, std::string_view key, size_t from) {
  for (size_t at = line.find(key, from); at != std::string_view::npos; at = line.find(key, at + 1)) {
    if (at != 0 && line[at - 1] != ' ' && line[at - 1] != '\t') continue;
    const size_t start = at + key.size();
    const size_t end = std::min(line.find_first_of(" \t", start), line.size());
    return {line.substr(start, end - start), end};
  }
  return {{}, std::string_view::npos};
}

bool loopbackAddress(std::string_view a) { return a.substr(0, 4) == "127." || a == "::1"; }

// A flow of the box with itself (its forwarder and resolver talk over loopback): its
// original direction runs from a loopback address to a loopback address. Read from the
// line's first src= and dst= alone, before anything else of it is parsed.
bool loopbackFlow(std::string_view line) {
  const auto [src, srcEnd] = fieldAfter(line, "src=", 0);
  if (srcEnd == std::string_view::npos || !loopbackAddress(src)) return false;
  const auto [dst, dstEnd] = fieldAfter(line, "dst=", srcEnd);
  return dstEnd != std::string_view::npos && loopbackAddress(dst);
}

// Whether address lies in the LAN network "a.b.c.d/len", by the prefix the LAN really has.
bool ipInLAN(std::string_view address, std::string_view lan) {
  const auto net = net::ParsePrefix4(lan);
  const auto ip = net::ParseIPv4(address);
  return net && ip && net->Contains(*ip);
}

// PUT/POST's reading of an enabled flag: true, a non-zero number, "1" or "true".
std::string textMember(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// The "enabled" switch of an entry as the table's column takes it; an entry without one
// switches off.
store::SqlValue switchOf(const store::TableDesc& t, const Json& entry) {
  return entry.contains("enabled") ? ParseMember(t, "enabled", entry["enabled"]) : store::SqlValue(int64_t{0});
}

// A request body that must be a JSON object; nullopt for anything else.
std::optional<Json> bodyObject(const Call& c) {
  try {
    Json j = ParseJSON(c.req.body());
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void replyOK(Call& c) {
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, status::ok, o);
}

// 200 with what read gives; 500 with its error.
template <class Read>
void replyRead(Call& c, Read&& read) {
  try {
    writeJSON(c.res, status::ok, read());
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

Json counters(uint64_t packets, uint64_t bytes) {
  Json o = Json::object();
  o["packets"] = packets;
  o["bytes"] = bytes;
  return o;
}

}  // namespace

MonitoringArea::MonitoringArea(AreaDeps& d)
    : sh_(d.sh), St(d.sh.St), App(d.sh.App), hooks_(std::move(d.hooks.Monitoring)) {}

std::vector<Route> MonitoringArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using M = MonitoringArea;
  return {
      {V::get, "/api/firewall/stats", S, "handleFirewallStats", On<&M::handleFirewallStats>},
      {V::get, "/api/bandwidth/usage", S, "handleBandwidthUsage", On<&M::handleBandwidthUsage>, "", kDefaultBodyLimit,
       false, mgmt::Lane::LongRead},
      {V::get, "/api/alerts", S, "handleAlertsGet", On<&M::handleAlertsGet>},
      {V::put, "/api/alerts", A, "handleAlertsPut", On<&M::handleAlertsPut>, "alerts.update"},
      {V::post, "/api/alerts", A, "handleAlertTargetCreate", On<&M::handleAlertTargetCreate>, "alert_target.create"},
      {V::delete_, "/api/alerts/{id}", A, "handleAlertTargetDelete", On<&M::handleAlertTargetDelete>,
       "alert_target.delete"},
      {V::get, "/api/alerts/history", S, "handleAlertsHistory", On<&M::handleAlertsHistory>},
      {V::post, "/api/alerts/test", A, "handleAlertsTest", On<&M::handleAlertsTest>, "alerts.test"},
      {V::get, "/api/dashboard", S, "handleDashboard", On<&M::handleDashboard>},
      {V::get, "/api/metrics", S, "handleMetrics", On<&M::handleMetrics>},
      {V::get, "/api/connections", S, "handleConnections", On<&M::handleConnections>, "", kDefaultBodyLimit, false,
       mgmt::Lane::LongRead},
      {V::delete_, "/api/connections/{id}", A, "handleDropConnection", On<&M::handleDropConnection>, "connection.drop"},
      {V::get, "/api/audit", S, "handleAudit", On<&M::handleAudit>},
  };
}

void MonitoringArea::handleMetrics(Call& c) {
  if (!hooks_.Metrics) return writeJSON(c.res, status::ok, Json::array());
  try {
    writeJSON(c.res, status::ok, hooks_.Metrics->Metrics(c.ctx, c.Query("window")));
  } catch (const std::exception&) {
    writeJSON(c.res, status::ok, Json::array());
  }
}

bool MonitoringArea::eachConntrackLine(const Ctx& ctx, const std::function<void(size_t, std::string_view)>& fn) {
  // The entry count goes to standard error, after the listing.
  return eachOutputLine(App.Commands(), ctx, {"conntrack", "-L", "-o", "extended"}, true, fn);
}

std::string MonitoringArea::lanNetwork() {
  try {
    auto db = St.DB();
    const auto lan = store::LanAddress(db);
    if (!lan || lan->Address.empty()) return "";
    return lan->Address + "/" + std::to_string(lan->Prefix);
  } catch (const std::exception&) {
    return "";
  }
}

void MonitoringArea::handleConnections(Call& c) {
  const LowerPriority low(kListingNice);
  int64_t limit = kDefaultConnLimit;
  if (auto l = ParseDigits(c.Query("limit")); l && *l >= 1 && *l <= kMaxConnLimit) limit = *l;
  const std::string filter = c.Query("ip");

  // Filtered and counted while the table streams in; each row kept goes straight into the
  // body as text, the only thing held (20,000 rows as a document tree would be several
  // times their text).
  std::string& body = c.res.body();
  body = "{\"rows\":[";
  int64_t kept = 0, total = 0;
  const bool read = eachConntrackLine(c.ctx, [&](size_t n, std::string_view raw) {
    const auto line = TrimSpace(raw);
    if (line.empty() || !isFlowLine(line) || loopbackFlow(line) ||
        (!filter.empty() && line.find(filter) == std::string_view::npos))
      return;
    ++total;
    if (kept >= limit) return;
    auto row = parseFlow(line);
    if (!row) return;
    (*row)["id"] = n;
    (*row)["raw"] = std::string(line);
    if (kept++ > 0) body += ',';
    body += MarshalJSON(*row);
  });
  if (!read) return writeJSON(c.res, status::ok, Json::array());
  body += fmt::format("],\"total\":{},\"limit\":{},\"truncated\":{}}}\n", total, limit, kept < total);
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "application/json");
}

void MonitoringArea::handleDropConnection(Call& c) {
  const std::string ip = c.Query("ip");
  if (ip.empty()) throw Error("ip query param required to drop matching connections", ErrorKind::BadInput);
  // Only a real address reaches conntrack's command line, in its canonical form.
  std::string addr;
  if (auto v4 = net::ParseIPv4(ip)) addr = v4->String();
  else if (auto v6 = net::ParseIPv6(ip)) addr = v6->String();
  else throw Error("ip must be an IPv4 or IPv6 address", ErrorKind::BadInput);

  sh_.change(c, {.detail = Json{{"ip", addr}}, .applying = Applying::Action([&] {
                   try {
                     // Nothing to drop is not a failure: conntrack exits non-zero then too.
                     (void)App.Commands().Run(c.ctx, {"conntrack", "-D", "-s", addr});
                   } catch (const std::exception&) {
                   }
                 })});
  replyOK(c);
}

void MonitoringArea::handleBandwidthUsage(Call& c) {
  const LowerPriority low(kListingNice);
  const std::string lan = lanNetwork();
  struct Host {
    std::string ip;
    int64_t connections = 0;
    uint64_t bytes = 0;
  };
  std::map<std::string, Host, std::less<>> hosts;
  const bool read = eachConntrackLine(c.ctx, [&](size_t, std::string_view line) {
    if (loopbackFlow(line)) return;
    std::optional<std::string_view> host;
    for (auto src : allCaptures(line, reSrc()))
      if (lan.empty() || ipInLAN(src, lan)) {
        host = src;
        break;
      }
    if (!host) return;
    uint64_t bytes = 0;
    for (auto b : allCaptures(line, reBytes())) bytes += parseCount(b);
    auto it = hosts.find(*host);
    if (it == hosts.end()) it = hosts.emplace(std::string(*host), Host{std::string(*host)}).first;
    ++it->second.connections;
    it->second.bytes += bytes;
  });
  if (!read) {
    Json o = Json::object();
    o["hosts"] = Json::array();
    o["note"] = "conntrack unavailable";
    return writeJSON(c.res, status::ok, o);
  }
  std::vector<Host> sorted;
  sorted.reserve(hosts.size());
  for (auto& [_, h] : hosts) sorted.push_back(std::move(h));
  std::stable_sort(sorted.begin(), sorted.end(), [](const Host& a, const Host& b) { return a.bytes > b.bytes; });
  if (sorted.size() > kMaxBandwidthHosts) sorted.resize(kMaxBandwidthHosts);
  Json list = Json::array();
  for (const auto& h : sorted) {
    Json j = Json::object();
    j["ip"] = h.ip;
    j["connections"] = h.connections;
    j["bytes"] = h.bytes;
    list.push_back(std::move(j));
  }
  Json o = Json::object();
  o["hosts"] = std::move(list);
  writeJSON(c.res, status::ok, o);
}

void MonitoringArea::handleFirewallStats(Call& c) {
  // Keys in text order, as a map of ids is written everywhere else.
  std::map<std::string, std::pair<uint64_t, uint64_t>> forwards;
  std::pair<uint64_t, uint64_t> geoip{0, 0};
  // Streamed: the sets of a large ruleset come before its rules and their counters.
  auto count = [&](size_t, std::string_view line) {
    const re2::StringPiece text(line.data(), line.size());
    std::string packets, bytes, id;
    if (!RE2::PartialMatch(text, reCounter(), &packets, &bytes)) return;
    const std::pair<uint64_t, uint64_t> v{parseCount(packets), parseCount(bytes)};
    if (RE2::PartialMatch(text, rePFID(), &id)) forwards[id] = v;
    else if (line.find(R"(comment "geoip-drop")") != std::string_view::npos) geoip = v;
  };
  const bool read = eachOutputLine(App.Commands(), c.ctx, {"nft", "-a", "list", "ruleset"}, false, count);
  if (!read) {
    Json o = Json::object();
    o["port_forwards"] = Json::object();
    o["geoip_drops"] = 0;
    o["note"] = "counters unavailable";
    return writeJSON(c.res, status::ok, o);
  }
  Json pf = Json::object();
  for (const auto& [id, v] : forwards) pf[id] = counters(v.first, v.second);
  Json o = Json::object();
  o["port_forwards"] = std::move(pf);
  o["geoip_drops"] = counters(geoip.first, geoip.second);
  writeJSON(c.res, status::ok, o);
}

void MonitoringArea::handleAudit(Call& c) {
  replyRead(c, [this] {
    Json rows = Json::array();
    for (const auto& e : store::NewestAuditEntries(St, kAuditListLimit))
      rows.push_back({{"id", e.ID},
                      {"ts_utc", e.TsUTC},
                      {"username", e.Username},
                      {"action", e.Action},
                      {"detail", e.Detail},
                      {"src_ip", e.SrcIP}});
    return rows;
  });
}

void MonitoringArea::handleAlertsGet(Call& c) {
  replyRead(c, [this] { return workers::AlertsOverview(St); });
}

void MonitoringArea::handleAlertsPut(Call& c) {
  const auto body = bodyObject(c);
  if (!body) throw Error("bad json", ErrorKind::BadInput);
  auto entries = [&](const char* key) {
    const Json* list = body->contains(key) ? &(*body)[key] : nullptr;
    return (list && list->is_array()) ? *list : Json::array();
  };
  // Each switch as its column takes it (an entry without one switches off), all of them
  // read before anything is written.
  struct Switch {
    bool rule;
    store::SqlValue key, enabled;
  };
  std::vector<Switch> switches;
  const store::TableDesc& rules = *store::FindTable("alert_rule");
  const store::TableDesc& targets = *store::FindTable("alert_target");
  for (const auto& r : entries("rules"))
    if (r.is_object()) switches.push_back({true, textMember(r, "event"), switchOf(rules, r)});
  for (const auto& t : entries("targets"))
    if (t.is_object() && t.contains("id") && t["id"].is_number_integer())
      switches.push_back({false, t["id"].get<int64_t>(), switchOf(targets, t)});
  // One transaction: a switch board saved half-way would be worse than not at all.
  sh_.change(c, {.applying = Applying::Nothing(), .write = [&](store::Tx& tx, ChangeUndo&) {
                   for (const auto& s : switches) {
                     if (s.rule)
                       store::SetAlertRuleEnabled(tx, store::AsText(s.key), store::AsInt(s.enabled));
                     else
                       store::SetAlertTargetEnabled(tx, store::AsInt(s.key), store::AsInt(s.enabled));
                   }
                 }});
  replyOK(c);
}

// A target through its table's columns (the kind's choices, no control characters, the
// switch as a number), then its address as the kind takes it.
void MonitoringArea::handleAlertTargetCreate(Call& c) {
  const auto body = bodyObject(c);
  if (!body) throw Error("bad json", ErrorKind::BadInput);
  Json target = body->contains("target") ? (*body)["target"] : Json::object();
  const store::TableDesc& t = *store::FindTable("alert_target");
  if (target.is_object() && !target.contains("enabled")) target["enabled"] = 0;
  if (auto msg = checkRequired(t.name, target)) throw Error(*msg, ErrorKind::BadInput);
  const auto kept = KeepColumns(t, target, KeepKey::No);
  std::string kind, address;
  for (const auto& k : kept) {
    if (k.column->name == "kind") kind = store::AsText(k.value);
    if (k.column->name == "address") address = store::AsText(k.value);
  }
  try {
    workers::CheckAlertTarget(kind, address);
  } catch (const std::exception& e) {
    throw Error(e.what(), ErrorKind::BadInput);
  }
  int64_t id = 0;
  sh_.change(c, {.detail = Json{{"kind", kind}}, .applying = Applying::Nothing(), .write = [&](store::ChangeTx& tx, ChangeUndo&) {
                   id = store::InsertRow(tx, t, kept);
                 }});
  writeJSON(c.res, status::created, Json{{"id", id}});
}

void MonitoringArea::handleAlertTargetDelete(Call& c) {
  sh_.change(c, {.detail = Json{{"id", c.id}}, .applying = Applying::Nothing(), .write = [&](store::Tx& tx, ChangeUndo&) {
                   store::DeleteAlertTarget(tx, c.id);
                 }});
  replyOK(c);
}

void MonitoringArea::handleAlertsHistory(Call& c) {
  replyRead(c, [this] { return workers::AlertHistory(St); });
}

void MonitoringArea::handleAlertsTest(Call& c) {
  std::string event;
  if (const auto body = bodyObject(c)) event = textMember(*body, "event");
  if (event.empty()) event = "test";
  if (!hooks_.AlertTest) throw Error("alerting not available on this box", ErrorKind::Unavailable);
  try {
    workers::CheckAlertEvent(event);
  } catch (const std::exception& e) {
    throw Error(e.what(), ErrorKind::BadInput);
  }
  sh_.change(c, {.detail = Json{{"event", event}},
                 .applying = Applying::Beside([&] { hooks_.AlertTest(c.ctx, event); })});
  Json o = Json::object();
  o["ok"] = true;
  o["fired"] = event;
  writeJSON(c.res, status::ok, o);
}

void MonitoringArea::handleDashboard(Call& c) {
  Json note = Json::object();
  note["note"] = "metrics source not wired";
  if (!hooks_.Metrics) return writeJSON(c.res, status::ok, note);
  try {
    writeJSON(c.res, status::ok, hooks_.Metrics->Dashboard(c.ctx));
  } catch (const std::exception&) {
    writeJSON(c.res, status::ok, note);
  }
}

}  // namespace brx::api
