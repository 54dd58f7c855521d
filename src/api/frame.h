// The frame every API handler runs in: one request as a handler sees it, the three guards,
// the body limits, and the route row that ties a method and path to its guard, its handler,
// its audit action and its body limit. Each area registers its own rows (see routes.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "common/ctx.h"
#include "mgmt/http.h"

namespace brx::api {

class Server;
struct Route;

// Body limits: a login is a few short texts; a backup import carries the whole intent with
// its GeoIP cache; a rule import a whole list (a few MiB hold any list the box can load);
// everything else fits a default.
inline constexpr std::size_t kLoginBodyLimit = 8 * 1024;
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;
inline constexpr std::size_t kImportBodyLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kRuleImportBodyLimit = 8 * 1024 * 1024;

// The console: serves every path outside /api/.
using UIHandler = std::function<void(const mgmt::Request&, mgmt::Response&)>;

// One request as a handler sees it.
struct Call {
  const Ctx& ctx;
  const mgmt::Request& req;
  const mgmt::Peer& peer;
  mgmt::Response& res;
  std::string id;  // the {id} segment of the route, decoded
  // Set by the session guard: the verified token with the account's current role.
  std::optional<auth::Session> session;
  // The row that matched; its audit action is the one the call's audit row carries.
  const Route* route = nullptr;
  // Set by the session guard, read with the role: whether the "wan" listener is enabled.
  bool wanListener = false;

  std::string_view Path() const;
  // One query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  // The signed-in user's name; "" on a public route.
  const std::string& User() const;
};

enum class Guard {
  Public,   // no session needed
  Session,  // any signed-in user
  Admin,    // a signed-in user whose current role is "admin"
};

// A handler: the area's method, found on the server's area of its class.
using HandlerFn = void (*)(Server&, Call&);

struct Route {
  mgmt::http::verb method;
  std::string pattern;  // "/api/portforwards/{id}": "{id}" is one whole segment
  Guard guard;
  std::string name;  // the handler's name, for logs and tests
  HandlerFn fn;      // the handler; every route has one
  // The action of the one audit row a change through this route writes; "" writes none.
  std::string audit = "";
  std::size_t bodyLimit = kDefaultBodyLimit;
  // Served on the I/O thread: the guard and the handler read only on the store's read pool,
  // so nothing they do can wait behind the store's lock (an apply holds it for seconds).
  bool atOnce = false;
  // The server's worker pool for it (mgmt::Lane): the sign-in's own, or the long reads'.
  mgmt::Lane lane = mgmt::Lane::Default;
};

// The five headers every reply carries.
void secHeaders(mgmt::Response& res);

// The value of the first brx_session cookie over every Cookie header.
std::optional<std::string> SessionCookie(const mgmt::RequestHeader& h);

}  // namespace brx::api
