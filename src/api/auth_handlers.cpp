// Sign-in, sign-out, "me", the two route guards and the login policy.
#include <utility>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <chrono>

#include "api/server.h"
#include "auth/password.h"
#include "auth/totp.h"
#include "common/strings.h"

namespace brx::api {

namespace {

// Name of the session cookie: SessionCookie matches it exactly and setCookie writes it.
constexpr const char* kCookie = "brx_session";

// Wall-clock seconds since the epoch; login uses it both for the TOTP step match and for the
// session's issue time.
int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Secure only where the browser can honour it: on plain HTTP a Secure cookie is dropped and
// the operator could never stay signed in.
void setCookie(const Call& c, const std::string& value, int64_t maxAge) {
  // An empty value with Max-Age=0 is how logout tells the browser to drop the cookie.
  std::string h = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly", kCookie, value, maxAge);
  if (c.peer.tls) h += "; Secure";
  h += "; SameSite=Strict";
  c.res.insert(mgmt::http::field::set_cookie, h);
}

// Loose flag reading for update bodies: booleans as they are, any nonzero number (0.5 counts), and
// only the strings "1" and "true"; "yes", null, arrays and objects are false.
bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return v == "1" || v == "true";
  return false;
}

}  // namespace

// Scans every Cookie header in turn, splitting on ';' and trimming spaces around names and values;
// the first exact name match wins and one pair of surrounding quotes is stripped, so `a=1;
// brx_session="xyz"` gives xyz. A present but empty value gives an empty string, not nothing.
std::optional<std::string> SessionCookie(const mgmt::RequestHeader& req) {
  for (auto [it, end] = req.equal_range(mgmt::http::field::cookie); it != end; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      auto semi = v.find(';');
      auto part = TrimSpace(v.substr(0, semi));
      auto eq = part.find('=');
      if (eq != std::string_view::npos && TrimSpace(part.substr(0, eq)) == kCookie) {
        auto val = TrimSpace(part.substr(eq + 1));
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        return std::string(val);
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

// Returns true to let the handler run; on false the error reply is already written. The token's
// signature is checked first, then the account row and the session store.
bool Server::guard(Guard g, Call& c) {
  if (g == Guard::Public) return true;
  auto token = SessionCookie(c.req);
  std::optional<auth::Session> s;
  if (token) s = Signer.Verify(*token);
  if (!s) {
    writeErr(c.res, status::unauthorized, "authentication required");
    return false;
  }
  // The token names the user; the account row says whether it still exists and what it may
  // do now, so a deleted or demoted user's old cookie carries nothing.
  std::optional<store::SqlRow> row;
  // Stays false when the account row is gone, so a deleted user's valid token is refused with 401.
  bool honoured = false;
  try {
    row = St.DB().QueryRow("SELECT role FROM admin_user WHERE username=?", {s->Username});
    honoured = row && sessions_.Honoured(s->Username, *token, s->Expires);
  } catch (const std::exception& e) {
    Log(std::string("session check: ") + e.what());
    writeErr(c.res, status::internal_server_error, "session check failed");
    return false;
  }
  if (!honoured) {
    writeErr(c.res, status::unauthorized, "authentication required");
    return false;
  }
  // The role comes from the account row, overriding whatever role the token was minted with.
  s->Role = store::AsText((*row)[0]);
  c.session = std::move(s);
  // Only the Admin guard looks at the role; Session routes accept any signed-in role.
  if (g == Guard::Admin && c.session->Role != "admin") {
    writeErr(c.res, status::forbidden, "readonly role cannot mutate");
    return false;
  }
  return true;
}

// Lowest positive per-minute limit among enabled listeners; 0 on a read failure.
int64_t Server::loginRateLimit() {
  try {
    auto r = St.DB().QueryRow("SELECT MIN(rate_limit) FROM mgmt_listener WHERE enabled=1 AND rate_limit>0");
    return r ? store::AsInt((*r)[0]) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// False when there is no wan row; nothing on a read failure, which login turns into a 500.
std::optional<bool> Server::wanEnabled() {
  try {
    auto r = St.DB().QueryRow("SELECT enabled FROM mgmt_listener WHERE iface='wan'");
    return r && store::AsInt((*r)[0]) == 1;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether any enabled listener demands 2FA; nothing on a read failure.
std::optional<bool> Server::anyListenerForces2FA() {
  try {
    auto r = St.DB().QueryRow("SELECT COUNT(*) FROM mgmt_listener WHERE enabled=1 AND force_2fa=1");
    return r && store::AsInt((*r)[0]) > 0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unlike the other policy reads, a failed read counts as no enrolled admin.
bool Server::anyAdminHasTOTP() {
  try {
    auto r = St.DB().QueryRow(
        "SELECT COUNT(*) FROM admin_user WHERE role='admin' AND totp_enabled=1 AND COALESCE(totp_secret,'')<>''");
    return r && store::AsInt((*r)[0]) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether a listener update would leave 2FA required. Enabling wan always does. Otherwise
// force_2fa must be truthy, and then the body's enabled decides, or the stored one. Example: iface
// "lan", body {"force_2fa":1}, stored enabled=1 gives true; {"force_2fa":true,"enabled":0} gives
// false.
bool Server::mgmtUpdateForces2FA(const std::string& iface, const Json& body) {
  const bool hasEnabled = body.is_object() && body.contains("enabled");
  if (iface == "wan" && hasEnabled && truthy(body["enabled"])) return true;
  if (!body.is_object() || !body.contains("force_2fa") || !truthy(body["force_2fa"])) return false;
  if (hasEnabled) return truthy(body["enabled"]);
  try {
    auto r = St.DB().QueryRow("SELECT enabled FROM mgmt_listener WHERE iface=?", {iface});
    return r && store::AsInt((*r)[0]) == 1;
  } catch (const std::exception&) {
    // Unknown counts as enabled: the check then asks for an enrolled admin first.
    return true;
  }
}

void Server::handleLogin(Call& c) {
  std::string username, password, code;
  try {
    const Json body = ParseJSON(c.req.body());
    if (!body.is_object()) throw Error("not an object");
    for (auto [name, out] : {std::pair{"username", &username}, {"password", &password}, {"totp", &code}}) {
      if (!body.contains(name) || body[name].is_null()) continue;
      if (!body[name].is_string()) throw Error("not a text");
      *out = body[name].get<std::string>();
    }
  } catch (const std::exception&) {
    return writeErr(c.res, status::bad_request, "bad request");
  }

  // Re-read on every attempt so a listener's changed limit applies at once.
  Limiter.SetPerMin(static_cast<int>(loginRateLimit()));
  const std::string ip = clientIP(c);
  // Counted per user at each address, beside the account-wide throttle checked next.
  const std::string key = username + "@" + ip;
  // The account's own back-off holds whichever address the attempt comes from.
  if (!Limiter.Allowed(key) || !LoginThrottle.Allowed(username))
    return writeErr(c.res, status::too_many_requests, "locked out \xe2\x80\x94 too many attempts");

  std::optional<store::SqlRow> acct;
  try {
    // Column order matters: the indexes 0 to 3 below read hash, secret, enabled flag and role.
    acct = St.DB().QueryRow("SELECT pw_hash,COALESCE(totp_secret,''),totp_enabled,role FROM admin_user WHERE username=?",
                            {username});
  } catch (const std::exception& e) {
    Log(std::string("login: read account: ") + e.what());
    return writeErr(c.res, status::internal_server_error, "login unavailable");
  }
  bool ok = false;
  if (acct) {
    ok = auth::VerifyPassword(password, store::AsText((*acct)[0]));
  } else {
    // An unknown name costs what a wrong password costs.
    auth::DummyPasswordCheck(password);
  }
  // An unknown name lands here too, counted and audited like a wrong password.
  if (!ok) {
    Limiter.Fail(key);
    LoginThrottle.Fail(username);
    audit(username, "auth.login_failed", ip, nullptr);
    return writeErr(c.res, status::unauthorized, "invalid credentials");
  }
  const std::string secret = store::AsText((*acct)[1]);
  const bool totpEnabled = store::AsInt((*acct)[2]) == 1;
  const std::string role = store::AsText((*acct)[3]);

  // The second factor fails closed: a policy that cannot be read never waives it.
  bool twofa = totpEnabled;
  // With no TOTP on the account, policy decides. An unreadable wan flag is a 500; when wan is on
  // 2FA is needed without reading force_2fa; when wan is off an unreadable force_2fa is a 500.
  if (!twofa) {
    auto wan = wanEnabled();
    auto forced = wan && !*wan ? anyListenerForces2FA() : std::optional<bool>(false);
    if (!wan || !forced) return writeErr(c.res, status::internal_server_error, "login policy unavailable");
    twofa = *wan || *forced;
  }
  if (twofa) {
    // Required but unenrolled is refused with 403 rather than letting the password alone through.
    if (secret.empty())
      return writeErr(c.res, status::forbidden,
                      "2FA required but not configured \xe2\x80\x94 set up TOTP on the LAN interface first");
    auto step = auth::TOTPMatchStep(secret, code, nowUnix());
    bool fresh = false;
    try {
      // A code is good for one login: the step it belongs to is spent.
      fresh = step && sessions_.UseTOTPStep(username, *step);
    } catch (const std::exception& e) {
      Log(std::string("login: totp step: ") + e.what());
      return writeErr(c.res, status::internal_server_error, "login unavailable");
    }
    // A bad or reused code counts against both limiters but, unlike a bad password, writes no
    // audit row.
    if (!fresh) {
      Limiter.Fail(key);
      LoginThrottle.Fail(username);
      return writeErr(c.res, status::unauthorized, "invalid 2FA code");
    }
  }
  // The counters are cleared only after every required factor has passed.
  Limiter.Success(key);
  LoginThrottle.Success(username);

  std::string token;
  try {
    // Expiry is the store's issue time plus the lifetime, not simply now plus the lifetime.
    const int64_t issued = sessions_.IssueTime(username, nowUnix());
    token = Signer.Mint(auth::Session{username, role, issued + kSessionLifetime});
  } catch (const std::exception& e) {
    Log(std::string("login: session: ") + e.what());
    return writeErr(c.res, status::internal_server_error, "login unavailable");
  }
  // The cookie's Max-Age matches the token's lifetime.
  setCookie(c, token, kSessionLifetime);
  Json detail = Json::object();
  detail["role"] = role;
  detail["twofa"] = twofa;
  audit(username, "auth.login", ip, detail);
  Json out = Json::object();
  out["role"] = role;
  out["username"] = username;
  writeJSON(c.res, status::ok, out);
}

void Server::handleLogout(Call& c) {
  // The cookie is cleared before anything is checked, so a missing or invalid token still ends in
  // ok.
  setCookie(c, "", 0);
  auto token = SessionCookie(c.req);
  // A token that fails verification has nothing to revoke.
  auto s = token ? Signer.Verify(*token) : std::nullopt;
  if (s) {
    try {
      sessions_.RevokeToken(*token, s->Expires);
    } catch (const std::exception& e) {
      // The browser forgets the cookie, but a copy of the token would still work: say so.
      Log(std::string("logout: revoke: ") + e.what());
      return writeErr(c.res, status::internal_server_error, "logout could not revoke the session");
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  writeJSON(c.res, status::ok, out);
}

// The session was set by the guard; wan_2fa comes from WANOn, not from the session.
void Server::handleMe(Call& c) {
  const auto* s = sessionFrom(c);
  Json out = Json::object();
  out["role"] = s->Role;
  out["username"] = s->Username;
  out["wan_2fa"] = WANOn();
  writeJSON(c.res, status::ok, out);
}

}  // namespace brx::api
