// DNS endpoints: statistics, the live view, the query log and its CSV download (AdGuard
// Home's figures enriched with the feed attribution, the hit counters and the domain set),
// and the rule, category, service and per-client switches that write the DNS intent and
// then run the apply gate.
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "api/dns_views.h"
#include "api/gate.h"
#include "api/area.h"
#include "api/dns_endpoints_area.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/validate.h"
#include "auth/totp.h"
#include "common/number.h"
#include "common/csv.h"
#include "common/error.h"
#include "common/strings.h"
#include "dnsset/set.h"
#include "store/dnsclients.h"
#include "store/dnsrules.h"
#include "store/feeds.h"
#include "workers/feedindex.h"

namespace brx::api {

namespace {

// Upper bound for page numbers and client ids read from queries: clampAtoi holds any larger value,
// or one past the int64 range, at this ceiling instead of refusing it.
constexpr int64_t kMaxID = 1073741824;
// Apply reason passed to the change path for every DNS write here, so each stored change runs the
// DNS apply gate.
constexpr const ApplyReason& kDNSChange = reasons::kDNS;
// An invalid line is echoed back up to this many bytes.
constexpr size_t kEchoedLineBytes = 200;
// Patterns in one piece of a streamed export.
constexpr int64_t kExportPiece = 4096;

// Reply body for switch routes that have nothing else to report: {"ok": true}.
Json okReply() {
  Json o = Json::object();
  o["ok"] = true;
  return o;
}

// The body as a JSON object; nothing when it is not one.
std::optional<Json> objectBody(const Call& c) {
  // A parse failure and a valid non-object (an array, a number) both give nothing, so callers
  // treat them the same and refuse the body.
  try {
    Json j = ParseJSON(c.req.body());
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// An optional member of an object body: absent (or null) gives def, a value of another type
// gives nothing, so the caller can refuse the body as a decoder would.
std::optional<std::string> textField(const Json& o, const char* key, std::string def = "") {
  // Absent and null are both "not given" and yield def; a number or object where text is expected
  // yields nothing rather than being converted.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return def;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Booleans are read as 1 and 0, so {"enabled": true} and {"enabled": 1} mean the same; a float or
// a string gives nothing and the body is refused.
std::optional<int64_t> intField(const Json& o, const char* key, int64_t def = 0) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// A count in a document: a fraction cut, a number past the int64 range held at its end
// (converting it as it is would be undefined), anything else 0.
int64_t countOf(const Json& v) {
  // Unsigned values above int64 max are held at kMax before get<int64_t>, which would otherwise
  // wrap; for example 2^64-1 gives kMax.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) return v.get<uint64_t>() > static_cast<uint64_t>(kMax) ? kMax : v.get<int64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return 0;
  const double d = v.get<double>();
  // 9223372036854775808.0 is 2^63, the first double past int64 max; 1e19 gives kMax, -1e19 gives
  // kMin, 3.7 gives 3 and -2.5 gives -2 (the cast truncates toward zero).
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

// Members of a document read loosely: a missing or mistyped member is zero or empty.
int64_t intOf(const Json& doc, const char* key) {
  // Goes through countOf, so a string or object under the key reads as 0 instead of throwing.
  auto it = doc.find(key);
  return it == doc.end() ? 0 : countOf(*it);
}
// Any JSON number, integer or float, is read as a double; anything else is 0.0.
double floatOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? it->get<double>() : 0.0;
}
std::string textOf(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}
// Returns a reference either into doc or to one static empty array, so callers can loop without
// copying; doc must outlive the returned reference.
const Json& listOf(const Json& doc, const char* key) {
  static const Json empty = Json::array();
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : empty;
}

// Unlike objectBody, a bad or non-object body becomes an empty object, so the loose readers above
// then give zeros and empty lists instead of failing the request.
Json parseDoc(const std::string& body) {
  try {
    Json j = ParseJSON(body);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return Json::object();
}

// A switch body: one text member, client_id and enabled; nothing when a member has the
// wrong type or the text is empty.
struct SwitchBody {
  // Filled only by switchBody, which guarantees text is non-empty; client and enabled default to 0
  // when absent.
  std::string text;
  int64_t client = 0, enabled = 0;
};
// An absent client_id means client 0 and an absent enabled means 0, so {"service": "x"} alone is a
// valid body that switches x off for client 0.
std::optional<SwitchBody> switchBody(const Call& c, const char* textKey) {
  auto body = objectBody(c);
  if (!body) return std::nullopt;
  auto text = textField(*body, textKey);
  auto client = intField(*body, "client_id"), enabled = intField(*body, "enabled");
  if (!text || text->empty() || !client || !enabled) return std::nullopt;
  return SwitchBody{*text, *client, *enabled};
}

// Stores one DNS change through the change path (its audit row, when the route names an
// action, in its transaction) and answers {"ok": true}; check runs under the lock first.
void storeDNSChange(Shared& sh, Call& c, const std::function<void(store::Tx&, ChangeUndo&)>& write,
                    const Json& detail, std::function<void()> check = {}) {
  // The audit detail, check and write are handed to the change path together; if the change
  // throws, the exception skips writeJSON and no ok reply is written.
  sh.change(c, {.detail = detail, .applying = kDNSChange, .check = std::move(check), .write = write});
  writeJSON(c.res, status::ok, okReply());
}

}  // namespace

// ---- shared helpers ----

int64_t clampAtoi(std::string_view text, int64_t def, int64_t lo, int64_t hi) {
  // Traces: "" and "12x" give def (p stops before end); "+5" gives def since from_chars takes no
  // plus sign; "99999999999999999999" is out of range and gives hi, with a leading '-' lo; "700"
  // with hi 500 gives 500.
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || p != end) return def;
  if (ec == std::errc::result_out_of_range) return text.front() == '-' ? lo : hi;
  if (ec != std::errc()) return def;
  return std::clamp(v, lo, hi);
}

// One {name, count} per member of the one-member objects, highest count first.
Json kvList(const Json& list) {
  // Each one-member object contributes one pair; an object with several members contributes all of
  // them and non-objects are skipped, so [{"a": 5}, {"b": 9}] yields b:9 then a:5.
  std::vector<std::pair<std::string, int64_t>> items;
  if (list.is_array())
    for (const auto& obj : list) {
      if (!obj.is_object()) continue;
      for (auto it = obj.begin(); it != obj.end(); ++it)
        items.emplace_back(it.key(), countOf(*it));
    }
  // Stable sort keeps entries with equal counts in the order the engine listed them.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json out = Json::array();
  for (const auto& [name, count] : items) {
    Json o = Json::object();
    o["name"] = name;
    o["count"] = count;
    out.push_back(std::move(o));
  }
  return out;
}

// Quotes one field through the shared CSV helper so commas, quotes and line breaks in a domain or
// rule cannot shift the export's columns.
std::string csvCell(std::string_view text) { return CSVQuotedCell(text); }

namespace {

struct FeedMeta {
  std::string name, category;
};
using FeedMetaMap = std::map<int64_t, FeedMeta>;

// Any store error yields an empty map, so feed attribution simply falls back to the unlabelled
// values instead of failing the request.
FeedMetaMap feedMetaMap(store::Store& st) {
  FeedMetaMap m;
  try {
    for (const auto& [id, f] : store::FeedNamesAndCategories(st)) m[id] = FeedMeta{f.Name, f.Category};
  } catch (const std::exception&) {
  }
  return m;
}

// The statistics reply shared by the statistics route and the live view.
Json statsReply(const Json& doc) {
  // The shares are computed here: 200 queries with 30 blocked give blocked_pct 15.0, and 0 queries
  // give 0.0 rather than dividing by zero.
  const int64_t queries = intOf(doc, "num_dns_queries"), blocked = intOf(doc, "num_blocked_filtering");
  Json o = Json::object();
  o["queries"] = queries;
  o["blocked"] = blocked;
  o["blocked_pct"] = queries > 0 ? static_cast<double>(blocked) * 100.0 / static_cast<double>(queries) : 0.0;
  o["safesearch"] = intOf(doc, "num_replaced_safesearch");
  o["parental"] = intOf(doc, "num_replaced_parental");
  o["safebrowsing"] = intOf(doc, "num_replaced_safebrowsing");
  o["top_blocked"] = kvList(listOf(doc, "top_blocked_domains"));
  o["top_queried"] = kvList(listOf(doc, "top_queried_domains"));
  o["top_clients"] = kvList(listOf(doc, "top_clients"));
  const Json& perUnit = listOf(doc, "dns_queries");
  const Json& blockedPerUnit = listOf(doc, "blocked_filtering");
  Json over = Json::array();
  // The two per-unit series are paired by index; when the blocked series is shorter, the missing
  // units count 0 blocked, and extra blocked entries past the queries series are dropped.
  for (size_t i = 0; i < perUnit.size(); ++i) {
    Json p = Json::object();
    p["queries"] = countOf(perUnit[i]);
    p["blocked"] = i < blockedPerUnit.size() ? countOf(blockedPerUnit[i]) : 0;
    over.push_back(std::move(p));
  }
  o["over_time"] = std::move(over);
  o["time_units"] = textOf(doc, "time_units");
  return o;
}

// The allow-list reason is tested first because it also starts with "Filtered" and would otherwise
// read as blocked; an empty or unknown reason counts as allowed.
std::string verdictOf(const std::string& reason) {
  if (reason == "FilteredAllowList") return "allowed";
  if (reason.starts_with("Filtered")) return "blocked";
  if (reason.starts_with("Rewrite")) return "rewritten";
  return "allowed";
}

}  // namespace

// AdGuard Home's query log as the console's rows: verdicts, the names the domain set blocks
// now (which AdGuard Home only saw answered by its upstream), filters and labels.
Json transformQueryLog(const Json& doc, const LogFilter& f, size_t limit, const dnsset::Set* set,
                       const workers::FeedIndex* index) {
  // Entries that are not objects are skipped; every missing member reads as an empty string, so a
  // row always has all its text fields.
  Json rows = Json::array();
  for (const auto& e : listOf(doc, "data")) {
    // The limit counts rows kept after filtering, not entries read, so filtered-out entries do not
    // use up the limit.
    if (rows.size() >= limit) break;
    if (!e.is_object()) continue;
    // Copied rather than referenced so a missing question can fall back to a temporary empty
    // object.
    const Json question = e.contains("question") && e["question"].is_object() ? e["question"] : Json::object();
    const std::string name = textOf(question, "name");
    std::string reason = textOf(e, "reason");
    std::string verdict = verdictOf(reason);
    std::string setLabel;
    int64_t feedID = 0;
    // Only names the engine did not already block are checked against the domain set; a hit
    // rewrites verdict and reason as a block and takes the set's label and, when indexed, the feed
    // id.
    if (set && verdict != "blocked" && set->Blocked(name)) {
      verdict = "blocked";
      reason = "FilteredBlackList";
      setLabel = "Kelvora feed";
      if (index)
        if (auto id = index->Feed(name)) feedID = *id;
    }
    const std::string client = textOf(e, "client");
    // Filters run after the set override, so verdict=blocked also finds names blocked only by the
    // domain set; client and domain filters are plain substring matches.
    if (!f.verdict.empty() && f.verdict != verdict) continue;
    if (!f.client.empty() && client.find(f.client) == std::string::npos) continue;
    if (!f.domain.empty() && name.find(f.domain) == std::string::npos) continue;

    std::string rule = textOf(e, "rule"), matched;
    const Json& rules = listOf(e, "rules");
    // The first matched rule's text replaces the top-level rule; list id 0 or -1 gives "Custom
    // rule", 1 the compiled blocklist, and any other id, say 7, gives "filter 7".
    if (!rules.empty() && rules[0].is_object()) {
      rule = textOf(rules[0], "text");
      const int64_t list = intOf(rules[0], "filter_list_id");
      matched = list == 0 || list == -1 ? "Custom rule" : list == 1 ? "brx compiled blocklist" : fmt::format("filter {}", list);
    } else if (reason == "FilteredBlockedService") {
      matched = "Blocked service";
    }
    // A domain-set block names the set as its match even when the engine reported a rule.
    if (!setLabel.empty()) matched = setLabel;

    Json row = Json::object();
    row["time"] = textOf(e, "time");
    row["client"] = client;
    row["domain"] = name;
    row["type"] = textOf(question, "type");
    row["verdict"] = verdict;
    row["reason"] = reason;
    row["rule"] = rule;
    row["matched"] = matched;
    row["upstream"] = textOf(e, "upstream");
    row["status"] = textOf(e, "status");
    // The feed id member is present only when the index named a feed, so clients must treat it as
    // optional.
    if (feedID > 0) row["matched_feed_id"] = feedID;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- statistics and live view ----

DNSEndpointsArea::DNSEndpointsArea(AreaDeps& d)
    : sh_(d.sh), St(d.sh.St), agh_(d.sh.St, d.sh.Caps.AGHBase), hooks_(std::move(d.hooks.DNSEndpoints)) {}

// S routes need a signed-in session and A routes an administrator; the trailing text on writing
// routes names the audit action, and the two bulk routes share one handler with a larger body
// limit.
std::vector<Route> DNSEndpointsArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using D = DNSEndpointsArea;
  return {
      {V::get, "/api/dns/stats", S, "handleDNSStats", On<&D::handleDNSStats>},
      {V::get, "/api/dns/categories", S, "handleDNSCategoriesGet", On<&D::handleDNSCategoriesGet>},
      {V::put, "/api/dns/categories/{id}", A, "handleDNSCategoryPut", On<&D::handleDNSCategoryPut>, "dns.category"},
      {V::post, "/api/dns/categories", A, "handleDNSCategoryPost", On<&D::handleDNSCategoryPost>, "dns.category"},
      {V::get, "/api/dns/querylog", S, "handleDNSQueryLog", On<&D::handleDNSQueryLog>},
      {V::get, "/api/dns/querylog/export", S, "handleDNSQueryLogExport", On<&D::handleDNSQueryLogExport>},
      {V::get, "/api/dns/live", S, "handleDNSLive", On<&D::handleDNSLive>},
      {V::get, "/api/dns/services/available", S, "handleDNSServicesAvailable", On<&D::handleDNSServicesAvailable>},
      {V::get, "/api/dns/services", S, "handleDNSServicesGet", On<&D::handleDNSServicesGet>},
      {V::put, "/api/dns/services", A, "handleDNSServicesPut", On<&D::handleDNSServicesPut>, "dns.blocked_service"},
      {V::put, "/api/dns/client-categories", A, "handleDNSClientCategoryPut", On<&D::handleDNSClientCategoryPut>},
      {V::get, "/api/dns/allowlist", S, "handleDNSAllowlist", On<&D::handleDNSAllowlist>},
      {V::get, "/api/dns/blocklist", S, "handleDNSBlocklist", On<&D::handleDNSBlocklist>},
      {V::post, "/api/dns/rules/bulk", A, "handleDNSRuleBulk", On<&D::handleDNSRuleBulk>, "dns.rules.bulk",
       kRuleImportBodyLimit},
      {V::post, "/api/dns/rules/import", A, "handleDNSRuleBulk", On<&D::handleDNSRuleBulk>, "dns.rules.bulk",
       kRuleImportBodyLimit},
      {V::get, "/api/dns/rules/export", S, "handleDNSRuleExport", On<&D::handleDNSRuleExport>},
  };
}

// An engine failure is reported as an upstream error carrying the engine's message; a body that is
// not a JSON object still answers, with zero figures.
void DNSEndpointsArea::handleDNSStats(Call& c) {
  std::string body;
  try {
    body = agh_.Get(c.ctx, "/control/stats");
  } catch (const std::exception& e) {
    throw Error(std::string("engine stats unavailable: ") + e.what(), ErrorKind::Upstream);
  }
  Json o = statsReply(parseDoc(body));
  // What the local forwarder answered SERVFAIL itself, while it runs; the last member.
  if (const auto f = hooks_.Forwarder ? hooks_.Forwarder() : std::nullopt) {
    Json fwd = Json::object();
    fwd["shed"] = f->shed;
    fwd["failed"] = f->failed;
    fwd["timed_out"] = f->timed_out;
    o["forwarder"] = std::move(fwd);
  }
  writeJSON(c.res, status::ok, o);
}

void DNSEndpointsArea::handleDNSLive(Call& c) {
  std::string body;
  try {
    body = agh_.Get(c.ctx, "/control/stats");
  } catch (const std::exception& e) {
    throw Error(std::string("engine stats unavailable: ") + e.what(), ErrorKind::Upstream);
  }
  const Json doc = parseDoc(body);
  Json o = statsReply(doc);
  // The engine's average is read as seconds and scaled to milliseconds: 0.0042 becomes 4.2.
  o["avg_processing_ms"] = floatOf(doc, "avg_processing_time") * 1000.0;

  Json byCategory = Json::array();
  if (hooks_.FeedIndex) {
    const FeedMetaMap meta = feedMetaMap(St);
    std::map<std::string, int64_t> sums;
    // Groups the top blocked names by their feed's category; names the index does not know, or
    // whose feed has no category, count under "other".
    for (const auto& item : o["top_blocked"]) {
      std::string category = "other";
      if (auto id = hooks_.FeedIndex->Feed(item["name"].get<std::string>())) {
        auto m = meta.find(*id);
        if (m != meta.end() && !m->second.category.empty()) category = m->second.category;
      }
      sums[category] += item["count"].get<int64_t>();
    }
    // The map yields categories alphabetically and the stable sort keeps that order among equal
    // counts.
    std::vector<std::pair<std::string, int64_t>> sorted(sums.begin(), sums.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [category, count] : sorted) {
      Json item = Json::object();
      item["category"] = category;
      item["count"] = count;
      byCategory.push_back(std::move(item));
    }
  }
  o["by_category"] = std::move(byCategory);

  Json hits = Json::object();
  if (hooks_.FeedHits)
    for (const auto& [feed, count] : hooks_.FeedHits->Snapshot()) hits[std::to_string(feed)] = count;
  o["feed_hits"] = std::move(hits);
  o["indexed_domains"] = hooks_.FeedIndex ? static_cast<int64_t>(hooks_.FeedIndex->Size()) : int64_t{0};
  writeJSON(c.res, status::ok, o);
}

// ---- query log ----

void DNSEndpointsArea::handleDNSQueryLog(Call& c) {
  // Three times the limit is fetched because the verdict, client and domain filters drop rows
  // afterwards; limit 50 asks the engine for 150 entries.
  const int64_t limit = clampAtoi(c.Query("limit"), 50, 1, 500);
  std::string path = fmt::format("/control/querylog?limit={}", limit * 3);
  // The search text is percent-encoded so characters such as & or = cannot add query parameters to
  // the engine request.
  if (const std::string q = c.Query("q"); !q.empty()) path += "&search=" + auth::PercentEncode(q);
  std::string body;
  try {
    body = agh_.Get(c.ctx, path);
  } catch (const std::exception& e) {
    throw Error(std::string("engine query log unavailable: ") + e.what(), ErrorKind::Upstream);
  }
  Json rows = transformQueryLog(parseDoc(body), LogFilter{c.Query("client"), c.Query("verdict"), c.Query("domain")},
                                static_cast<size_t>(limit), hooks_.DNSSet.get(), hooks_.FeedIndex.get());
  if (hooks_.FeedIndex) {
    const FeedMetaMap meta = feedMetaMap(St);
    for (auto& row : rows) {
      // A rule text the feed index knows overrides matched with that feed's name and id; unknown
      // feeds or feeds without a name leave the row as transformQueryLog built it.
      const std::string& rule = row["rule"].get_ref<const std::string&>();
      if (rule.empty()) continue;
      auto id = hooks_.FeedIndex->Feed(rule);
      if (!id) continue;
      auto m = meta.find(*id);
      if (m == meta.end() || m->second.name.empty()) continue;
      row["matched"] = m->second.name;
      row["matched_feed_id"] = *id;
    }
  }
  Json o = Json::object();
  o["items"] = std::move(rows);
  writeJSON(c.res, status::ok, o);
}

// The export takes a fixed 1000 entries with no filters, unlike the paged view.
void DNSEndpointsArea::handleDNSQueryLogExport(Call& c) {
  std::string body;
  try {
    body = agh_.Get(c.ctx, "/control/querylog?limit=1000");
  } catch (const std::exception& e) {
    throw Error(e.what(), ErrorKind::Upstream);
  }
  const Json rows = transformQueryLog(parseDoc(body), LogFilter{}, 1000, hooks_.DNSSet.get(), hooks_.FeedIndex.get());
  std::string out = "time,client,domain,type,verdict,rule,upstream\n";
  for (const auto& row : rows) {
    bool first = true;
    for (const char* key : {"time", "client", "domain", "type", "verdict", "rule", "upstream"}) {
      if (!first) out += ',';
      first = false;
      // Every listed key is read by reference as a string; transformQueryLog fills each one, so
      // none is missing.
      out += csvCell(row[key].get_ref<const std::string&>());
    }
    out += '\n';
  }
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "text/csv");
  c.res.set(mgmt::http::field::content_disposition, "attachment; filename=dns-querylog.csv");
  c.res.body() = std::move(out);
}

// ---- rules ----

std::string normalizeRulePattern(std::string_view line, std::string_view matchType) {
  // Blank lines and lines starting with # or ! are comments and give "", which callers skip; regex
  // and adblock lines keep their case and text as trimmed.
  const std::string_view t = TrimSpace(line);
  if (t.empty() || t.front() == '#' || t.front() == '!') return "";
  if (matchType == "regex" || matchType == "adblock") return std::string(t);
  // Hosts-file lines ("0.0.0.0 name") give their name.
  const auto fields = SplitFields(t);
  std::string_view last = fields.empty() ? t : fields.back();
  if (last.ends_with('.')) last.remove_suffix(1);
  return ToLowerASCII(last);
}

// Maps a rule to the name the engine's counters use: adblock "@@||Ads.Example.com^$important"
// gives "ads.example.com", wildcard "*.example.com" gives "example.com", and a regex gives ""
// since it names no single domain.
std::string ruleBaseDomain(std::string_view pattern, std::string_view matchType) {
  std::string p(TrimSpace(ToLowerASCII(pattern)));
  if (matchType == "regex") return "";
  if (matchType == "adblock") {
    if (p.starts_with("@@")) p.erase(0, 2);
    if (p.starts_with("||")) p.erase(0, 2);
    if (auto caret = p.find('^'); caret != std::string::npos) p.erase(caret);
  } else if (matchType == "wildcard" && p.starts_with("*.")) {
    p.erase(0, 2);
  }
  return p;
}

namespace {

// An engine failure gives an empty map, so the rule view still answers with stored hits only; a
// name in both lists keeps the larger count.
std::map<std::string, int64_t> blockedDomainCounts(const AGHControl& agh, const Ctx& ctx) {
  std::map<std::string, int64_t> counts;
  Json doc;
  try {
    doc = parseDoc(agh.Get(ctx, "/control/stats"));
  } catch (const std::exception&) {
    return counts;
  }
  for (const char* list : {"top_blocked_domains", "top_queried_domains"})
    for (const auto& item : kvList(listOf(doc, list))) {
      int64_t& n = counts[item["name"].get<std::string>()];
      n = std::max(n, item["count"].get<int64_t>());
    }
  return counts;
}

// Only these two kinds exist as rule tables; anything else is refused before any store access.
bool validKind(const std::string& kind) { return kind == "allow" || kind == "block"; }

// Bytes below 0x20 (tab and line breaks included) and DEL count; bytes of UTF-8 sequences are
// above 0x7f and pass.
bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; });
}

// The reason an imported pattern cannot be stored, or "": the row check of a single rule,
// and no control characters, which would break the rendered rule file's lines.
std::string importLineProblem(const std::string& pattern, const std::string& matchType) {
  // The control-character test comes first so such a line gets this reason instead of the pattern
  // checker's.
  if (hasControlChars(pattern)) return "contains control characters";
  return validateRulePattern(pattern, matchType);
}

// A CR left by CRLF bodies is dropped; a 300-byte line echoes its first 200 bytes followed by an
// ellipsis.
std::string echoedLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() <= kEchoedLineBytes) return std::string(line);
  return std::string(line.substr(0, kEchoedLineBytes)) + "\u2026";
}

}  // namespace

// The search and the page are the database's work: only one page of rows is ever read.
void DNSEndpointsArea::dnsRuleView(Call& c, const std::string& kind) {
  // The search is trimmed and lowercased before being passed to the store; page and size are
  // clamped, so size=0 becomes 1 and size=9999 becomes 500.
  const std::string search = ToLowerASCII(TrimSpace(c.Query("q")));
  const int64_t page = clampAtoi(c.Query("page"), 1, 1, kMaxID);
  const int64_t size = clampAtoi(c.Query("size"), 20, 1, 500);
  const int64_t client = clampAtoi(c.Query("client_id"), 0, 0, kMaxID);
  const store::DNSRulePage found = store::DNSRulesPage(St, kind, client, search, page, size);
  const auto counts = blockedDomainCounts(agh_, c.ctx);
  Json items = Json::array();
  for (const auto& r : found.Rows) {
    int64_t hits = r.Hits;
    // The shown hits are the larger of the stored counter and the engine's current top-list count
    // for the rule's base domain.
    if (auto it = counts.find(ruleBaseDomain(r.Pattern, r.MatchType)); it != counts.end()) hits = std::max(hits, it->second);
    Json item = Json::object();
    item["id"] = r.ID;
    item["kind"] = r.Kind;
    item["match_type"] = r.MatchType;
    item["pattern"] = r.Pattern;
    item["client_id"] = r.ClientID;
    item["enabled"] = r.Enabled;
    item["note"] = r.Note;
    item["hits"] = hits;
    items.push_back(std::move(item));
  }
  Json o = Json::object();
  o["items"] = std::move(items);
  o["total"] = found.Total;
  o["page"] = page;
  o["size"] = size;
  writeJSON(c.res, status::ok, o);
}

void DNSEndpointsArea::handleDNSAllowlist(Call& c) { dnsRuleView(c, "allow"); }
void DNSEndpointsArea::handleDNSBlocklist(Call& c) { dnsRuleView(c, "block"); }

// Invalid lines never stop an import: the good ones are stored, and every bad one comes
// back with its reason (and, beside it, its line number), so the operator can fix and send
// those again. The lines are read in place and the duplicates found through a temporary
// index in the database, so an import of any length costs the process no more than its body.
void DNSEndpointsArea::handleDNSRuleBulk(Call& c) {
  // Any parse error, a non-object, or a mistyped kind, match_type, client_id or text refuses the
  // whole body before anything is written.
  Json body;
  try {
    body = ParseJSON(c.req.body());
  } catch (const std::exception&) {
    throw Error("bad json", ErrorKind::BadInput);
  }
  if (!body.is_object()) throw Error("bad json", ErrorKind::BadInput);
  const auto kind = textField(body, "kind"), given = textField(body, "match_type");
  const auto client = intField(body, "client_id");
  auto textIt = body.find("text");
  // text may be absent or null, which imports nothing; only another type is refused.
  const bool textOK = textIt == body.end() || textIt->is_null() || textIt->is_string();
  if (!kind || !given || !textOK || !client) throw Error("bad json", ErrorKind::BadInput);
  if (!validKind(*kind)) throw Error("kind must be allow or block", ErrorKind::BadInput);
  // An empty or absent match_type means exact.
  const std::string matchType = given->empty() ? "exact" : *given;
  static const std::set<std::string> kMatchTypes = {"exact", "wildcard", "regex", "adblock"};
  if (!kMatchTypes.count(matchType))
    throw Error("match_type must be exact, wildcard, regex or adblock", ErrorKind::BadInput);
  // A static empty string gives the view storage that outlives the lambda when no text was sent.
  static const std::string kNoText;
  const std::string_view all =
      textIt != body.end() && textIt->is_string() ? textIt->get_ref<const std::string&>() : kNoText;

  int64_t added = 0, skipped = 0;
  Json invalid = Json::array(), invalidLines = Json::array();
  sh_.change(c, {
      .applying = kDNSChange,
      .write = [&](store::Tx& tx, ChangeUndo& undo) {
        store::DNSRuleImport rules(tx, *kind, matchType, *client, store::nowUTC());
        int64_t lineNo = 0;
        // The loop condition allows pos to equal size, so a final line without a newline is read:
        // "a\nb" gives "a" and "b", "a\n" gives "a" and an empty line that is skipped, and an
        // empty body gives one empty line.
        for (size_t pos = 0; pos <= all.size();) {
          // A missing newline makes find return npos, which min turns into the end of the text.
          const size_t nl = std::min(all.find('\n', pos), all.size());
          const std::string_view line = all.substr(pos, nl - pos);
          pos = nl + 1;
          ++lineNo;
          const std::string pattern = normalizeRulePattern(line, matchType);
          if (pattern.empty()) continue;
          // A bad line is reported with its text, its reason and its line number, and the rest of
          // the import carries on.
          if (const std::string why = importLineProblem(pattern, matchType); !why.empty()) {
            invalid.push_back(fmt::format("{} \u2014 {}", echoedLine(line), why));
            invalidLines.push_back(lineNo);
          } else if (const auto id = rules.Add(pattern)) {
            // Each new row is recorded for undo so a rollback of the change removes exactly the
            // rows this import added.
            undo.DropRow("dns_rule", *id);
            ++added;
          } else {
            ++skipped;
          }
        }
      },
      .detailAfter = [&] {
        Json detail = Json::object();
        detail["kind"] = *kind;
        detail["added"] = added;
        return detail;
      },
      .storedAny = [&] { return added > 0; }});

  Json o = Json::object();
  o["added"] = added;
  o["skipped"] = skipped;
  // The counts in the message match the added and skipped members; the invalid count is the length
  // of the echoed-line list.
  o["message"] = invalid.empty()
                     ? fmt::format("{} added, {} already present", added, skipped)
                     : fmt::format("{} added, {} already present; {} invalid lines were left out and the valid ones kept",
                                   added, skipped, invalid.size());
  o["invalid"] = std::move(invalid);
  o["invalid_lines"] = std::move(invalidLines);
  writeJSON(c.res, status::ok, o);
}

// The patterns go out a piece at a time as they are read, so an export of any length costs
// the process one piece. The first piece is read here, so a table that cannot be read still
// answers with its error.
void DNSEndpointsArea::handleDNSRuleExport(Call& c) {
  const std::string kind = c.Query("kind");
  if (!validKind(kind)) throw Error("kind must be allow or block", ErrorKind::BadInput);
  const int64_t client = clampAtoi(c.Query("client_id"), 0, 0, kMaxID);
  // The lambda owns its cursor and resumes after the last pattern it sent; it returns true when a
  // full piece was read, so exactly 4096 patterns produce one more call that reads none and ends
  // the stream.
  auto next = [&st = St, kind, client, cursor = store::DNSRulePatternCursor()](std::string& out) mutable {
    const int64_t got = store::DNSRulePatternsAfter(st, kind, client, cursor, kExportPiece, [&](const std::string& pattern) {
      out += pattern;
      out += '\n';
    });
    return got == kExportPiece;
  };
  std::string piece;
  bool more = false;
  try {
    more = next(piece);
  } catch (const std::exception& e) {
    // Errors from the first read become an ordinary error reply, since no headers have been sent
    // yet.
    throw Error(e.what());
  }
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "text/plain");
  c.res.set(mgmt::http::field::content_disposition, "attachment; filename=dns-" + kind + "list.txt");
  c.res.body() = std::move(piece);
  // Streaming starts only when the first piece was full; a shorter first piece is the whole body.
  if (more) c.res.SendStream(std::move(next));
}

// ---- categories ----

void DNSEndpointsArea::handleDNSCategoriesGet(Call& c) {
  // Lists every catalog feed with its sync state; domains is the feed's stored rule count.
  const std::vector<store::DNSFeed> feeds = store::CatalogFeeds(St);
  Json out = Json::array();
  for (const auto& f : feeds) {
    Json item = Json::object();
    item["id"] = f.ID;
    item["name"] = f.Name;
    item["description"] = f.Description;
    item["category"] = f.Category;
    item["enabled"] = f.Enabled;
    item["domains"] = f.RuleCount;
    item["sync_status"] = f.SyncStatus;
    item["last_sync"] = f.LastSync;
    out.push_back(std::move(item));
  }
  writeJSON(c.res, status::ok, out);
}

// enabled is required and may be a boolean or an integer; a missing body, or any other type, is
// refused.
void DNSEndpointsArea::handleDNSCategoryPut(Call& c) {
  auto body = objectBody(c);
  const auto enabled = body ? intField(*body, "enabled") : std::nullopt;
  if (!enabled) throw Error("bad request", ErrorKind::BadInput);
  // The path id must be plain digits; "12a" or "-1" is refused before the store is touched.
  const auto parsedID = ParseDigits(c.id);
  if (!parsedID) throw Error("bad id", ErrorKind::BadInput);
  const int64_t id = *parsedID;

  Json detail = Json::object();
  detail["id"] = c.id;
  detail["enabled"] = *enabled;
  storeDNSChange(
      sh_, c,
      [&](store::Tx& tx, ChangeUndo& undo) {
        // The feed's current row is kept for undo before it is changed, so a rollback restores its
        // earlier enabled value.
        undo.KeepRows(tx, "dns_feed", "id", id);
        store::SetFeedEnabled(tx, id, *enabled);
      },
      detail,
      [&] {
        // The capacity guard runs only when enabling; a refusal aborts the change with a conflict
        // and its text, while disabling is never refused here.
        if (*enabled == 1)
          if (auto refusal = sh_.capacityGuard({id}); !refusal.empty()) throw Error(refusal, ErrorKind::Conflict);
      });
}

void DNSEndpointsArea::handleDNSCategoryPost(Call& c) {
  // The body is read leniently: a missing or mistyped member becomes empty, and an empty category
  // becomes "ads".
  const Json body = objectBody(c).value_or(Json::object());
  const std::string name = textField(body, "name").value_or("");
  const std::string feedURL(TrimSpace(textField(body, "feed_url").value_or("")));
  std::string category = textField(body, "category").value_or("");
  if (category.empty()) category = "ads";
  // A custom feed is checked as the table engine checks a new feed row.
  Json custom = Json::object();
  custom["name"] = name;
  custom["description"] = "custom";
  custom["category"] = "custom";
  custom["url"] = feedURL;
  custom["kind"] = "domains";
  if (hasControlChars(name) || hasControlChars(feedURL))
    throw Error("name and feed_url must not contain control characters", ErrorKind::BadInput);
  // (A custom feed may go without a name; its other members are the engine's to check.)
  Json checked = custom;
  // The name is dropped from the checked copy so a custom feed without a name is not refused for
  // it.
  if (name.empty()) checked.erase("name");
  // The row check runs only with a URL; without one, the request only enables the named catalog
  // category.
  if (!feedURL.empty())
    if (auto why = validateRow("dns_feed", checked)) throw Error(*why, ErrorKind::BadInput);

  Json detail = Json::object();
  detail["category"] = category;
  storeDNSChange(
      sh_, c,
      [&](store::Tx& tx, ChangeUndo& undo) {
        undo.KeepRows(tx, "dns_feed", "category", category);
        // A custom feed is added only when no catalog feed was enabled in that category and a URL
        // was given; its new row is recorded for undo.
        if (store::EnableCatalogCategory(tx, category) == 0 && !feedURL.empty())
          undo.DropRow("dns_feed", store::AddCustomFeed(tx, name, feedURL));
      },
      detail,
      [&] {
        // The guard covers every feed in the category, so enabling a category that would exceed
        // capacity is refused with a conflict.
        if (auto refusal = sh_.capacityGuard(sh_.feedIDsInCategories({category})); !refusal.empty())
          throw Error(refusal, ErrorKind::Conflict);
      });
}

// ---- services and per-client categories ----

void DNSEndpointsArea::handleDNSServicesAvailable(Call& c) {
  // Passes through the engine's service list, keeping only object entries and reading missing
  // fields as empty text.
  std::string body;
  try {
    body = agh_.Get(c.ctx, "/control/blocked_services/all");
  } catch (const std::exception& e) {
    throw Error(e.what(), ErrorKind::Upstream);
  }
  const Json doc = parseDoc(body);
  Json out = Json::array();
  for (const auto& svc : listOf(doc, "blocked_services")) {
    if (!svc.is_object()) continue;
    Json item = Json::object();
    item["id"] = textOf(svc, "id");
    item["name"] = textOf(svc, "name");
    item["group"] = textOf(svc, "group_id");
    item["icon"] = textOf(svc, "icon_svg");
    out.push_back(std::move(item));
  }
  writeJSON(c.res, status::ok, out);
}

void DNSEndpointsArea::handleDNSServicesGet(Call& c) {
  // Without client_id, or with an unreadable one, the switches for client 0 are listed.
  const int64_t client = clampAtoi(c.Query("client_id"), 0, 0, kMaxID);
  Json out = Json::array();
  for (const auto& s : store::BlockedServicesOf(St, client)) {
    Json item = Json::object();
    item["service"] = s.Service;
    item["enabled"] = s.Enabled;
    out.push_back(std::move(item));
  }
  writeJSON(c.res, status::ok, out);
}

void DNSEndpointsArea::handleDNSServicesPut(Call& c) {
  const auto sw = switchBody(c, "service");
  if (!sw) throw Error("service required", ErrorKind::BadInput);
  if (hasControlChars(sw->text)) throw Error("service must not contain control characters", ErrorKind::BadInput);
  // A negative client id is held at 0, so it edits the client 0 switches.
  const int64_t client = std::max<int64_t>(sw->client, 0);

  Json detail = Json::object();
  detail["service"] = sw->text;
  detail["enabled"] = sw->enabled;
  storeDNSChange(
      sh_, c,
      [&](store::Tx& tx, ChangeUndo& undo) {
        undo.KeepRows(tx, "dns_blocked_service", "service", sw->text);
        store::SetServiceSwitch(tx, sw->text, client, sw->enabled);
      },
      detail);
}

void DNSEndpointsArea::handleDNSClientCategoryPut(Call& c) {
  const auto sw = switchBody(c, "category");
  // Client 0 is refused here because a per-client category needs a real client.
  if (!sw || sw->client == 0) throw Error("client_id and category required", ErrorKind::BadInput);
  if (hasControlChars(sw->text))
    throw Error("category must not contain control characters", ErrorKind::BadInput);

  storeDNSChange(
      sh_, c,
      [&](store::Tx& tx, ChangeUndo& undo) {
        // The client's current category rows are kept for undo before the switch is written.
        undo.KeepRows(tx, "dns_client_category", "client_id", sw->client);
        store::SetClientCategory(tx, sw->client, sw->text, sw->enabled);
      },
      nullptr);
}

}  // namespace brx::api
