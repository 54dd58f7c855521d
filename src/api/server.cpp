/*
 * Builds the management API's server, which owns the session signer, the shared context, the
 * accounts and the areas, and answers the router's calls to the guard, the host check and the
 * console fallback; Call gives handlers their path, query and user. The constructor makes the
 * session key first, then the shared context and accounts, then the areas and host names, which
 * read through the accounts' session pool. The first call of Handler makes the one Router that
 * every later call returns.
 */
#include "api/server.h"

#include "api/areas.h"

#include <utility>

#include <boost/beast/http.hpp>

#include "api/accounts.h"
#include "api/host_names.h"
#include "api/router.h"
#include "api/shared.h"
#include "api/tables.h"

namespace brx::api {

namespace {

constexpr const char* kCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'";

}  // namespace

std::string_view Call::Path() const {
  const std::string_view t = mgmt::Target(req);
  return t.substr(0, t.find('?'));
}

// Walks the query's &-separated pairs and returns the value of the first pair whose decoded name
// equals name; a pair without '=' gives "", as does a missing name or a target without a query.
// For "?a&b=2", Query("a") is "" and Query("b") is "2".
std::string Call::Query(std::string_view name) const {
  std::string_view t = mgmt::Target(req);
  auto q = t.find('?');
  if (q == std::string_view::npos) return "";
  t.remove_prefix(q + 1);
  while (!t.empty()) {
    auto amp = t.find('&');
    auto pair = t.substr(0, amp);
    auto eq = pair.find('=');
    if (mgmt::PercentDecode(pair.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? "" : mgmt::PercentDecode(pair.substr(eq + 1), true);
    if (amp == std::string_view::npos) break;
    t.remove_prefix(amp + 1);
  }
  return "";
}

const std::string& Call::User() const {
  static const std::string none;
  return session ? session->Username : none;
}

void secHeaders(mgmt::Response& res) {
  res.set("Strict-Transport-Security", "max-age=63072000; includeSubDomains");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", kCSP);
}

Server::Server(store::Store& st, apply::Applier& app, Hooks hooks)
    : signer_(loadOrCreateSessionKey(app.P.Dir)),
      shared_(std::make_unique<Shared>(st, app, hooks.Log ? std::move(hooks.Log) : DiscardLog(), std::move(hooks.Caps))),
      accounts_(std::make_unique<Accounts>(st)) {
  Shared& sh = *shared_;
  AreaDeps deps{sh, *accounts_, signer_, hooks};
  areas_ = std::make_unique<OwnedAreas>(Areas::Make(deps));
  // Made after accounts_, whose session read pool it reads through.
  hostNames_ = std::make_unique<HostNames>(accounts_->Sessions().Reads());
  try {
    accounts_->Sessions().EnsureSchema();
  } catch (const std::exception& e) {
    // Every guarded request then fails closed on its revocation check.
    sh.Log(std::string("session tables: ") + e.what());
  }
}

Server::~Server() = default;

std::shared_ptr<mgmt::Handler> Server::Handler() {
  if (!handler_) handler_ = std::make_shared<Router>(*this);
  return handler_;
}

// The guards live in the auth area; a refusal leaves as an exception, which Serve turns into the
// reply.
void Server::guard(Guard g, Call& c) { Area<AuthArea>().Guard(g, c); }

std::string Server::hostRefusal(const mgmt::Request& req) {
  auto it = req.find(mgmt::http::field::host);
  if (it == req.end()) return "";
  return hostNames_->Refusal(std::string_view(it->value().data(), it->value().size()));
}

void Server::spa(const mgmt::Request& req, mgmt::Response& res) {
  namespace http = mgmt::http;
  // Only targets starting with "/api/" get the plain 404, so "/api" itself falls through to the
  // console.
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
