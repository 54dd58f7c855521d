// AdGuard Home's replies as the control client reads them: a loopback stand-in answers the
// statistics, the query log, the service catalogue and the status with the input, and the
// routes built on them must answer in their documented shapes (a local process can answer
// on AdGuard Home's port, so none of it is trusted).
//   byte 0: the route; for the query log, the text up to the first newline is the query
//   string; the rest is AdGuard Home's reply body.
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "agh/credential.h"
#include "api/areas.h"
#include "support/box.h"
#include "support/fake_agh.h"

using namespace brx;
using fuzzing::Fail;
namespace http = mgmt::http;

namespace {

// Built once per process: the control credential is ensured first so the fake accepts it, the four
// paths answer with whatever reply holds, and the hooks point the API at the fake before the box
// is made.
struct World {
  World() {
    const auto cred = agh::EnsureControlCredential(*box.st);
    fake = std::make_unique<brx::testing::FakeAGH>(cred.user, cred.password);
    for (const char* path : {"/control/stats", "/control/querylog", "/control/blocked_services/all", "/control/status"})
      fake->On("GET", path, [this](const brx::testing::Request&, brx::testing::Response& res) {
        // Pairs with the lock around the assignment in LLVMFuzzerTestOneInput, so a reply is never
        // read half-written.
        std::lock_guard lk(mu);
        res.set_content(reply, "application/json");
      });
    api::Hooks hooks;
    hooks.Caps.AGHBase = fake->Base();
    box.Make(std::move(hooks));
  }
  fuzzing::Box box;
  std::unique_ptr<brx::testing::FakeAGH> fake;
  std::mutex mu;
  std::string reply;
};

// A missing key counts the same as a wrong type; isInt also refuses 1.5.
bool isText(const Json& o, const char* key) { return o.contains(key) && o[key].is_string(); }
bool isInt(const Json& o, const char* key) { return o.contains(key) && o[key].is_number_integer(); }

// [{"name","count"}...], largest count first.
void checkTopList(const Json& list, std::string_view what) {
  if (!list.is_array()) Fail("top list is not a list", what);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!isText(list[i], "name") || !isInt(list[i], "count")) Fail("top list item shape", what);
    // Ties are allowed: counts 5, 5, 3 pass, while 3, 5 fails at the second item.
    if (i > 0 && list[i]["count"].get<int64_t>() > list[i - 1]["count"].get<int64_t>()) Fail("top list out of order", what);
  }
}

void checkStats(const Json& o) {
  if (!o.is_object() || !isInt(o, "queries") || !isInt(o, "blocked") || !o["blocked_pct"].is_number())
    Fail("stats shape", MarshalJSON(o));
  // A value that is NaN or infinite fails even though its type is a number.
  if (!std::isfinite(o["blocked_pct"].get<double>())) Fail("blocked_pct is not a number", MarshalJSON(o));
  for (const char* k : {"top_blocked", "top_queried", "top_clients"}) checkTopList(o[k], k);
  for (const auto& p : o.at("over_time"))
    if (!isInt(p, "queries") || !isInt(p, "blocked")) Fail("over_time shape", MarshalJSON(o));
}

std::string queryOf(std::string_view qs, std::string_view name) {
  // Reads a parameter by building a request on / with qs and asking its call, so the oracle sees
  // each parameter decoded as a request sees it.
  fuzzing::Exchange ex(http::verb::get, "/?" + std::string(qs));
  return ex.Call().Query(name);
}

void checkQueryLog(const Json& o, std::string_view qs) {
  if (!o.is_object() || !o.contains("items") || !o["items"].is_array()) Fail("query log shape", MarshalJSON(o));
  int64_t limit = 50;
  const std::string l = queryOf(qs, "limit");
  // the documented clamp: a decimal 1..500, else 50
  if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos && l.size() < 18)
    limit = std::clamp<int64_t>(std::stoll(l), 1, 500);
  const auto& items = o["items"];
  if (static_cast<int64_t>(items.size()) > 500) Fail("query log past 500 rows");
  // With no limit the default of 50 binds; a limit that is not all decimal digits is held only to
  // the 500 above.
  if (l.empty() && items.size() > 50) Fail("query log past the default limit");
  if (!l.empty() && l.find_first_not_of("0123456789") == std::string::npos && l.size() < 18 &&
      static_cast<int64_t>(items.size()) > limit)
    Fail("query log past its limit", l);
  const std::string verdict = queryOf(qs, "verdict"), client = queryOf(qs, "client"), domain = queryOf(qs, "domain");
  // All ten fields must be text; the verdict filter must match exactly, and client and domain
  // match as substrings.
  for (const auto& row : items) {
    for (const char* k : {"time", "client", "domain", "type", "verdict", "reason", "rule", "matched", "upstream", "status"})
      if (!isText(row, k)) Fail("query log row shape", MarshalJSON(row));
    const std::string v = row["verdict"];
    if (v != "allowed" && v != "blocked" && v != "rewritten") Fail("unknown verdict", v);
    if (!verdict.empty() && v != verdict) Fail("verdict filter not kept");
    if (!client.empty() && row["client"].get<std::string>().find(client) == std::string::npos) Fail("client filter");
    if (!domain.empty() && row["domain"].get<std::string>().find(domain) == std::string::npos) Fail("domain filter");
  }
}

// Seven always-quoted, neutralised cells a record, at most 1000 records after the header.
void checkCSV(const std::string& body) {
  const std::string header = "time,client,domain,type,verdict,rule,upstream\n";
  if (body.rfind(header, 0) != 0) Fail("CSV header", body);
  size_t records = 0, i = header.size();
  while (i < body.size()) {
    for (int f = 0; f < 7; ++f) {
      if (i >= body.size() || body[i] != '"') Fail("CSV cell not quoted", body);
      ++i;
      std::string cell;
      while (true) {
        if (i >= body.size()) Fail("CSV cell not closed", body);
        if (body[i] == '"') {
          // A doubled quote inside a cell is one literal quote: "a""b" reads as a"b.
          if (i + 1 < body.size() && body[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell += body[i++];
      }
      // The check is on the decoded cell, so a cell starting with = + - @, a tab or a carriage
      // return fails.
      if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos)
        Fail("CSV cell left as a formula", cell);
      // The seventh cell must end in a newline, so the last record needs one too; a header with
      // nothing after it passes with zero records.
      if (i >= body.size() || body[i] != (f == 6 ? '\n' : ',')) Fail("CSV separator", body);
      ++i;
    }
    ++records;
  }
  if (records > 1000) Fail("CSV past 1000 records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The route is the first byte mod 6: byte 8 selects 2, the query log.
  const int route = data[0] % 6;
  std::string qs;
  // For "limit=5\n{...}", qs is "limit=5" and the body is "{...}"; without a newline the whole
  // rest is qs and the body is empty.
  if (route == 2) {
    const auto nl = rest.find('\n');
    qs = std::string(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (qs.find_first_of(" #\r") != std::string::npos) return 0;  // not a request target
  }
  {
    std::lock_guard lk(w.mu);
    w.reply.assign(rest);
  }
  auto& endpoints = w.box.srv->Area<api::DNSEndpointsArea>();
  auto& control = w.box.srv->Area<api::DNSControlArea>();
  // Routes other than 2 get an empty query string after the ?.
  fuzzing::Exchange ex(http::verb::get, "/api/dns/x?" + qs);
  auto c = ex.Call();
  fuzzing::Handle(ex.res, [&] {
    switch (route) {
      case 0: endpoints.handleDNSStats(c); break;
      case 1: endpoints.handleDNSLive(c); break;
      case 2: endpoints.handleDNSQueryLog(c); break;
      case 3: endpoints.handleDNSQueryLogExport(c); break;
      case 4: endpoints.handleDNSServicesAvailable(c); break;
      default: control.handleDNSProtection(c); break;
    }
  });
  fuzzing::CheckHeaders(ex.res);
  // Whatever the fake answers, each route must still reply 200 before its shape is checked.
  if (ex.res.result_int() != 200) Fail("a reply of AdGuard Home was not served", ex.res.body());
  // The export is CSV, not JSON, so it is checked on its own and the JSON parse below is skipped.
  if (route == 3) {
    checkCSV(ex.res.body());
    return 0;
  }
  const Json o = fuzzing::ReplyJSON(ex.res);
  switch (route) {
    case 0: checkStats(o); break;
    case 1:
      checkStats(o);
      // The live route carries the stats shape plus these two fields.
      if (!o["avg_processing_ms"].is_number() || !o["by_category"].is_array()) Fail("live shape", MarshalJSON(o));
      break;
    case 2: checkQueryLog(o, qs); break;
    case 4:
      if (!o.is_array()) Fail("services shape");
      for (const auto& s : o)
        for (const char* k : {"id", "name", "group", "icon"})
          if (!isText(s, k)) Fail("service shape", MarshalJSON(s));
      break;
    default:
      // The protection reply needs a boolean flag and paused_until as text.
      if (!o.is_object() || !o["protection_enabled"].is_boolean() || !isText(o, "paused_until"))
        Fail("protection shape", MarshalJSON(o));
  }
  return 0;
}
