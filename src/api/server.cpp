#include "api/server.h"

#include <utility>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <chrono>

#include "api/router.h"
#include "api/tables.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "common/timefmt.h"

namespace brx::api {

namespace {

constexpr const char* kCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string URLDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

std::string_view Call::Path() const {
  const std::string_view t = mgmt::Target(req);
  return t.substr(0, t.find('?'));
}

std::string Call::Query(std::string_view name) const {
  std::string_view t = mgmt::Target(req);
  auto q = t.find('?');
  if (q == std::string_view::npos) return "";
  t.remove_prefix(q + 1);
  while (!t.empty()) {
    auto amp = t.find('&');
    auto pair = t.substr(0, amp);
    auto eq = pair.find('=');
    if (URLDecode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? "" : URLDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    t.remove_prefix(amp + 1);
  }
  return "";
}

void secHeaders(mgmt::Response& res) {
  res.set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", kCSP);
}

Server::Server(store::Store& st, apply::Applier& app)
    : St(st),
      App(app),
      Signer(loadOrCreateSessionKey(app.P.Dir)),
      Limiter(5, std::chrono::minutes(5)),
      Log(DiscardLog()),
      sessions_(st) {
  WANOn = [this] { return wanEnabled().value_or(false); };
  try {
    sessions_.EnsureSchema();
  } catch (const std::exception& e) {
    // Every guarded request then fails closed on its revocation check.
    Log(std::string("session tables: ") + e.what());
  }
}

Server::~Server() = default;

std::shared_ptr<mgmt::Handler> Server::Handler() {
  if (!handler_) handler_ = std::make_shared<Router>(*this);
  return handler_;
}

std::string Server::clientIP(const Call& c) {
  std::string_view a = c.peer.address;
  // An IPv4 client of a dual-stack socket is the IPv4 address, as everywhere else it is logged.
  if (a.substr(0, 7) == "::ffff:" && a.find('.') != std::string_view::npos) a.remove_prefix(7);
  return std::string(a);
}

std::string Server::getMeta(std::string_view key, std::string_view def) {
  try {
    auto v = St.GetMeta(key);
    if (v && !v->empty()) return *v;
  } catch (const std::exception&) {
  }
  return std::string(def);
}

void Server::setMeta(std::string_view key, std::string_view value) {
  try {
    St.SetMeta(key, value);
  } catch (const std::exception&) {
    // Callers go on without the value stored.
  }
}

Json Server::rowsToMaps(const std::string& sql, const store::SqlArgs& args) {
  Json out = Json::array();
  try {
    auto conn = St.DB();
    SQLite::Statement q(conn.Raw(), sql);
    int i = 1;
    for (const auto& a : args) {
      if (std::holds_alternative<int64_t>(a)) q.bind(i, std::get<int64_t>(a));
      else if (std::holds_alternative<std::string>(a)) q.bind(i, std::get<std::string>(a));
      else q.bind(i);
      ++i;
    }
    while (q.executeStep()) {
      out.push_back(RowJSON(q, 0));
    }
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }
  return out;
}

void Server::handleHealth(Call& c) {
  const auto now = std::chrono::system_clock::now();
  Json o = Json::object();
  o["server_unix"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  o["status"] = "ok";
  o["time"] = FormatRFC3339(now);
  writeJSON(c.res, status::ok, o);
}

void Server::handleVersion(Call& c) {
  std::string schema;
  try {
    schema = St.SchemaVersion().value_or("");
  } catch (const std::exception&) {
  }
  Json o = Json::object();
  o["product"] = "corvane";
  o["product_name"] = productName();
  o["schema_version"] = schema;
  writeJSON(c.res, status::ok, o);
}

void Server::spa(const mgmt::Request& req, mgmt::Response& res) {
  namespace http = mgmt::http;
  if (mgmt::Target(req).substr(0, 5) == "/api/") {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "404 page not found\n";
    return;
  }
  if (uiFS_) return uiFS_(req, res);
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/plain");
  res.body() = "corvane API up \xe2\x80\x94 UI not embedded in this build";
}


}  // namespace brx::api
