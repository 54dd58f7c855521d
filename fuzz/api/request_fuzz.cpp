// The request path up to a handler: route lookup with path splitting and the decoded {id},
// the query parameters, and the log routes' readers (limits, offsets, times, address
// filters) over a real log store.
//   byte 0: the method; byte 1, low bit: 0 = the rest is a request target as sent,
//   1 = the rest is an {id} (or query value) put into a route picked by byte 1 >> 1.
#include <cstdint>
#include <string>
#include <string_view>

#include "api/logs_area.h"
#include "api/router.h"
#include "api/routes.h"
#include "auth/totp.h"
#include "daemon/adapters.h"
#include "logstore/store.h"
#include "support/box.h"

using namespace brx;
namespace http = mgmt::http;
using fuzzing::Fail;

namespace {

constexpr http::verb kMethods[] = {http::verb::get, http::verb::post, http::verb::put,
                                   http::verb::delete_, http::verb::patch, http::verb::head};

struct World {
  World() {
    logstore::Options o;
    o.MinFreeBytes = 0;
    logs = logstore::Store::Open(box.tmp.File("logs"), o);
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < 6; ++i) {
      logs->WriteTraffic({now - std::chrono::hours(i * 30), i % 2 ? "drop" : "accept", "192.0.2." + std::to_string(i),
                          40000 + i, i % 3 ? "2001:db8::" + std::to_string(i) : "198.51.100.7", 443, "tcp",
                          "rule 100%_ " + std::to_string(i)});
      logs->WriteDNS({now - std::chrono::hours(i), "192.0.2." + std::to_string(i), "ads" + std::to_string(i) + ".example",
                      "A", i % 2 ? "blocked" : "allowed", "ads"});
    }
    api::Hooks hooks;
    hooks.Logs.Source = std::make_shared<daemon::LogAdapter>(*logs);
    box.Make(std::move(hooks));
    router = std::make_unique<api::Router>(*box.srv);
  }
  fuzzing::Box box;
  std::unique_ptr<api::Router> router;
  std::unique_ptr<logstore::Store> logs;
};

std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  p.remove_prefix(1);
  while (true) {
    auto i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) return out;
    p.remove_prefix(i + 1);
  }
}

// A match names a route of that method whose literal segments are the path's, with {id}
// the decoded segment in its place.
void checkMatch(http::verb method, std::string_view path, const api::Router::Match& m) {
  if (method == http::verb::head) method = http::verb::get;
  if (m.route->method != method) Fail("route of another method", m.route->pattern);
  if (path.empty() || path.front() != '/') Fail("a path without its slash matched", path);
  const auto want = segments(m.route->pattern), got = segments(path);
  if (want.size() != got.size()) Fail("matched a route of another length", m.route->pattern);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{id}") {
      if (got[i].empty() || m.id != mgmt::PercentDecode(got[i])) Fail("id is not the decoded segment", path);
    } else if (want[i] != got[i]) {
      Fail("literal segment differs", path);
    }
  }
}

// The log routes answer with rows within their limits, or with a 400 text; a healthy store
// never fails a query, whatever its texts.
void checkLogReply(const api::Route& r, const mgmt::Response& res) {
  fuzzing::CheckHeaders(res);
  const int st = res.result_int();
  if (st == 400) return fuzzing::CheckErrorReply(res);
  if (r.pattern == "/api/logs/export") {
    if (st != 200 && st != 206 && st != 416 && st != 304) Fail("export status", std::to_string(st));
    return;
  }
  if (st != 200) Fail("log route status", std::to_string(st) + " " + res.body());
  const Json j = fuzzing::ReplyJSON(res);
  const size_t rows = j.at("rows").size();
  if (j.at("count").get<size_t>() != rows) Fail("count is not the rows", res.body());
  if (r.pattern == "/api/logs/search") {
    const int64_t limit = j.at("limit").get<int64_t>();
    if (limit < 1 || limit > api::LogsArea::kLogSearchMaxLimit || static_cast<int64_t>(rows) > limit)
      Fail("search past its limit", res.body());
  } else if (rows > 500) {
    Fail("recent view past 500 rows", res.body());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size < 2) return 0;
  const http::verb method = kMethods[data[0] % std::size(kMethods)];
  const uint8_t mode = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  if (mode & 1) {
    // A route's own path with the text as its {id}, percent-encoded as a client sends it:
    // the route is found and hands over exactly that text; as a query value it reads back.
    const auto& routes = api::Routes();
    const api::Route& r = routes[(mode >> 1) % routes.size()];
    const std::string enc = auth::PercentEncode(rest);
    std::string path = r.pattern;
    if (auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, enc);
    auto m = w.router->Find(r.method, path);
    const bool hasID = r.pattern.find("{id}") != std::string::npos;
    if (!m && (!hasID || !rest.empty())) Fail("own route not found", path);
    if (m) {
      checkMatch(r.method, path, *m);
      if (m->route == &r && hasID && m->id != rest) Fail("id changed", path);
      // a route without {id} is never taken by one with it
      if (!hasID && m->route != &r) Fail("a literal route went to another route", r.pattern + " -> " + m->route->pattern);
    }
    fuzzing::Exchange ex(r.method, path + "?a=1&x=" + enc + "&b");
    auto c = ex.Call();
    if (c.Query("x") != rest) Fail("query value changed", rest);
    if (c.Query("a") != "1" || !c.Query("b").empty() || c.Path() != path) Fail("neighbouring parameter changed", rest);
    return 0;
  }

  const std::string_view target = rest;
  fuzzing::Exchange ex(method, target);
  auto c = ex.Call();
  const std::string_view path = c.Path();
  auto m = w.router->Find(method, path);
  if (!m) return 0;
  checkMatch(method, path, *m);
  const std::string& p = m->route->pattern;
  if (m->route->fn && (p == "/api/logs/recent" || p == "/api/logs/search" || p == "/api/logs/export")) {
    c.id = m->id;
    c.route = m->route;
    fuzzing::Handle(ex.res, [&] { m->route->fn(*w.box.srv, c); });
    checkLogReply(*m->route, ex.res);
  }
  return 0;
}
