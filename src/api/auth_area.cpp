// Sign-in, sign-out, "me", the two route guards and the login policy.
#include <utility>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "api/area.h"
#include "api/auth_area.h"
#include "api/reply.h"
#include "auth/password.h"
#include "auth/totp.h"
#include "common/strings.h"
#include "store/accounts.h"
#include "store/sessions.h"

namespace brx::api {

namespace {

constexpr const char* kCookie = "brx_session";
// Sent only with sign-ins: it says nothing to any other route.
constexpr const char* kDeviceCookie = "brx_device";
constexpr const char* kDevicePath = "/api/login";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Secure only where the browser can honour it: on plain HTTP a Secure cookie is dropped and
// the operator could never stay signed in.
void setCookie(const Call& c, const char* name, const std::string& value, const char* path, int64_t maxAge) {
  std::string h = fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly", name, value, path, maxAge);
  if (c.peer.tls) h += "; Secure";
  h += "; SameSite=Strict";
  c.res.insert(mgmt::http::field::set_cookie, h);
}

void setCookie(const Call& c, const std::string& value, int64_t maxAge) { setCookie(c, kCookie, value, "/", maxAge); }

// The value of the first cookie of that name over every Cookie header.
std::optional<std::string> CookieValue(const mgmt::RequestHeader& req, std::string_view name) {
  for (auto [it, end] = req.equal_range(mgmt::http::field::cookie); it != end; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (!v.empty()) {
      auto semi = v.find(';');
      auto part = TrimSpace(v.substr(0, semi));
      auto eq = part.find('=');
      if (eq != std::string_view::npos && TrimSpace(part.substr(0, eq)) == name) {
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

void refuseHeldBack(Call& c, std::chrono::seconds wait) {
  if (wait.count() <= 0) return;
  c.res.set(mgmt::http::field::retry_after, std::to_string(wait.count()));
  throw Error("locked out \xe2\x80\x94 too many attempts", ErrorKind::RateLimited);
}

}  // namespace

AuthArea::AuthArea(AreaDeps& d)
    : sh_(d.sh), St(d.sh.St), acc_(d.accounts), signer_(d.signer), devices_(d.signer),
      limiter_(5, std::chrono::minutes(5)), deviceLimiter_(5, std::chrono::minutes(5)),
      lane_(auth::ConcurrentChecks()) {}

std::vector<Route> AuthArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto P = api::Guard::Public;
  constexpr auto S = api::Guard::Session;
  return {
      {V::post, "/api/login", P, "handleLogin", On<&AuthArea::handleLogin>, "", kLoginBodyLimit, false, mgmt::Lane::SignIn},
      {V::post, "/api/logout", P, "handleLogout", On<&AuthArea::handleLogout>, "", kLoginBodyLimit},
      {V::get, "/api/me", S, "handleMe", On<&AuthArea::handleMe>, "", kDefaultBodyLimit, true},
  };
}

std::optional<std::string> SessionCookie(const mgmt::RequestHeader& req) { return CookieValue(req, kCookie); }

// Who a sign-in is held back and counted as: a browser known as the user's device by that
// device's own failures alone, never with the addresses guessing the account; any other by
// its user at its address, the account's back-off for the addresses that failed against it
// and the address's budget. A success clears only its own.
class AuthArea::Attempt {
 public:
  Attempt(AuthArea& a, std::string user, std::string ip, std::optional<std::string> device)
      : a_(a), user_(std::move(user)), ip_(std::move(ip)), key_(user_ + "@" + ip_), device_(std::move(device)) {}
  // A unit whose check never ran goes back.
  ~Attempt() {
    if (unit_ == Unit::Taken) a_.addressBudget_.GiveBack(ip_);
  }
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Refuses (429, Retry-After) what is held back; otherwise takes the unit a check costs.
  void Admit(Call& c) {
    if (device_) return refuseHeldBack(c, a_.deviceLimiter_.LockedFor(*device_));
    refuseHeldBack(c, std::max(a_.limiter_.LockedFor(key_), a_.loginThrottle_.Wait(user_, ip_)));
    // Every check an address makes the box pay for counts against it, whatever the name, so
    // made-up names cannot buy unlimited hashes.
    const auto taken = a_.addressBudget_.Take(ip_);
    refuseHeldBack(c, taken.wait);
    unit_ = Unit::Taken;
    rank_ = SignInLane::RankOf(taken.standing);
  }
  SignInLane::Rank Rank() const { return rank_; }
  // Whom the lane is fair between: devices, and addresses by their network.
  std::string Sender() const { return device_ ? "device " + *device_ : "address " + auth::NetworkOf(ip_); }

  void CheckRan() {
    if (unit_ == Unit::Taken) unit_ = Unit::Spent;
  }
  void Failed() {
    if (device_) return a_.deviceLimiter_.Fail(*device_);
    a_.limiter_.Fail(key_);
    a_.loginThrottle_.Fail(user_, ip_);
    a_.addressBudget_.Failed(ip_);
  }
  void Succeeded() {
    if (device_) return a_.deviceLimiter_.Success(*device_);
    a_.limiter_.Success(key_);
    a_.loginThrottle_.Success(user_, ip_);
    a_.addressBudget_.Succeeded(ip_);
  }

 private:
  AuthArea& a_;
  const std::string user_, ip_, key_;
  const std::optional<std::string> device_;
  SignInLane::Rank rank_ = SignInLane::Rank::Device;
  enum class Unit { None, Taken, Spent } unit_ = Unit::None;
};

void AuthArea::Guard(api::Guard g, Call& c) {
  if (g == api::Guard::Public) return;
  auto token = SessionCookie(c.req);
  if (!token) throw Error("authentication required", ErrorKind::Unauthorized);
  // The token names the user; the account row says whether it still exists and what it may
  // do now, so a deleted or demoted user's old cookie carries nothing.
  std::optional<SessionState::Checked> now;
  try {
    now = acc_.Sessions().Check(signer_, *token, nowUnix());
  } catch (const std::exception& e) {
    sh_.Log(std::string("session check: ") + e.what());
    throw Error("session check failed");
  }
  if (!now) throw Error("authentication required", ErrorKind::Unauthorized);
  c.wanListener = now->wanListener;
  c.session = std::move(now->session);
  if (g == api::Guard::Admin && c.session->Role != "admin")
    throw Error("readonly role cannot mutate", ErrorKind::Forbidden);
}

void AuthArea::handleLogin(Call& c) {
  if (c.peer.signInRefusal) throw Error(*c.peer.signInRefusal, ErrorKind::Unavailable);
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
    throw Error("bad request", ErrorKind::BadInput);
  }

  const std::string ip = Shared::clientIP(c);
  const int64_t now = nowUnix();
  std::optional<std::string> device;
  if (auto cookie = CookieValue(c.req, kDeviceCookie)) device = devices_.Verify(*cookie, username, now);
  Attempt attempt(*this, username, ip, device);
  attempt.Admit(c);
  auto slot = lane_.Enter(attempt.Rank(), attempt.Sender(), [&c] { return c.peer.Left() || c.ctx.Done(); });
  if (!slot.pass) {
    // Nobody reads this one: its client has gone.
    if (slot.refusal == SignInLane::Refusal::Left) throw Error("sign-in abandoned", ErrorKind::Unavailable);
    c.res.set(mgmt::http::field::retry_after, "2");
    throw Error("too many sign-ins at once \xe2\x80\x94 try again shortly", ErrorKind::RateLimited);
  }
  // The threshold matters only to the failure a check may count, so a refusal above never
  // pays for reading it.
  const int perMin = static_cast<int>(acc_.loginRateLimit());
  limiter_.SetPerMin(perMin);
  deviceLimiter_.SetPerMin(perMin);

  std::optional<store::AdminUser> acct;
  try {
    acct = store::LoginAccount(St, username);
  } catch (const std::exception& e) {
    sh_.Log(std::string("login: read account: ") + e.what());
    throw Error("login unavailable");
  }
  bool ok = false;
  if (acct) {
    ok = auth::VerifyPassword(password, acct->PwHash);
  } else {
    // An unknown name costs what a wrong password costs, and counts as one.
    auth::DummyPasswordCheck(password);
  }
  slot.pass.reset();
  attempt.CheckRan();
  if (!ok) {
    attempt.Failed();
    sh_.audit(SignInKey{}, username, "auth.login_failed", ip, nullptr);
    throw Error("invalid credentials", ErrorKind::Unauthorized);
  }
  const std::string secret = acct->TotpSecret;
  const bool totpEnabled = acct->TotpEnabled == 1;
  const std::string role = acct->Role;

  // The second factor fails closed: a policy that cannot be read never waives it.
  bool twofa = totpEnabled;
  if (!twofa) {
    auto wan = acc_.wanEnabled();
    auto forced = wan && !*wan ? acc_.anyListenerForces2FA() : std::optional<bool>(false);
    if (!wan || !forced) throw Error("login policy unavailable");
    twofa = *wan || *forced;
  }
  if (twofa) {
    if (secret.empty())
      throw Error("2FA required but not configured \xe2\x80\x94 set up TOTP on the LAN interface first", ErrorKind::Forbidden);
    auto step = auth::TOTPMatchStep(secret, code, now);
    bool fresh = false;
    try {
      // A code is good for one login: the step it belongs to is spent.
      fresh = step && acc_.Sessions().UseTOTPStep(username, *step);
    } catch (const std::exception& e) {
      sh_.Log(std::string("login: totp step: ") + e.what());
      throw Error("login unavailable");
    }
    if (!fresh) {
      attempt.Failed();
      throw Error("invalid 2FA code", ErrorKind::Unauthorized);
    }
  }
  attempt.Succeeded();

  std::string token;
  try {
    const int64_t issued = acc_.Sessions().IssueTime(username, now);
    token = signer_.Mint(auth::Session{username, role, issued + kSessionLifetime});
  } catch (const std::exception& e) {
    sh_.Log(std::string("login: session: ") + e.what());
    throw Error("login unavailable");
  }
  setCookie(c, token, kSessionLifetime);
  // The browser is this user's device from now on (a known one keeps its id).
  setCookie(c, kDeviceCookie, devices_.Mint(username, device ? *device : auth::DeviceSigner::NewDevice(), now),
            kDevicePath, auth::DeviceSigner::kLifetime);
  Json detail = Json::object();
  detail["role"] = role;
  detail["twofa"] = twofa;
  sh_.audit(SignInKey{}, username, "auth.login", ip, detail);
  Json out = Json::object();
  out["role"] = role;
  out["username"] = username;
  writeJSON(c.res, status::ok, out);
}

void AuthArea::handleLogout(Call& c) {
  setCookie(c, "", 0);
  auto token = SessionCookie(c.req);
  auto s = token ? signer_.Verify(*token) : std::nullopt;
  if (s) {
    try {
      acc_.Sessions().RevokeToken(*token, s->Expires);
    } catch (const std::exception& e) {
      // The browser forgets the cookie, but a copy of the token would still work: say so.
      sh_.Log(std::string("logout: revoke: ") + e.what());
      throw Error("logout could not revoke the session");
    }
  }
  Json out = Json::object();
  out["ok"] = true;
  writeJSON(c.res, status::ok, out);
}

// Asked on every page of the console: written straight into the body, the members in the
// order the JSON writer gives them.
void AuthArea::handleMe(Call& c) {
  const auto* s = Shared::sessionFrom(c);
  std::string& body = c.res.body();
  body.reserve(48 + s->Role.size() + s->Username.size());
  body = "{\"role\":";
  AppendJSONString(body, s->Role);
  body += ",\"username\":";
  AppendJSONString(body, s->Username);
  body += c.wanListener ? ",\"wan_2fa\":true}\n" : ",\"wan_2fa\":false}\n";
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "application/json");
}

}  // namespace brx::api
