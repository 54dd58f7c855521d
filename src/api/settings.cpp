// Settings outside the table engine: the display name, SSH password logins, the diagnostics
// upload switch, TOTP enrolment of one account, and the two legal texts.
#include <utility>

#include <boost/beast/http.hpp>

#include "api/gate.h"
#include "api/legal.h"
#include "api/server.h"
#include "api/tables.h"
#include "auth/totp.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace brx::api {

namespace {

constexpr const char* kDefaultProductName = "KelvoraFW";
constexpr size_t kMaxProductNameBytes = 40;

// A member of a decoded body the way the console's client names it: any case of the name
// (the last one wins); nullptr when absent or null, which reads as the zero value.
const Json* bodyMember(const Json& body, std::string_view name) {
  const Json* found = nullptr;
  for (auto it = body.begin(); it != body.end(); ++it)
    if (EqualFoldASCII(it.key(), name)) found = &it.value();
  return found && !found->is_null() ? found : nullptr;
}

// The typed members; a member of another type makes the body unusable (throws BadInput).
bool boolMember(const Json& body, std::string_view name) {
  const Json* v = bodyMember(body, name);
  if (!v) return false;
  if (!v->is_boolean()) throw Error("not a boolean", ErrorKind::BadInput);
  return v->get<bool>();
}
std::string textMember(const Json& body, std::string_view name) {
  const Json* v = bodyMember(body, name);
  if (!v) return "";
  if (!v->is_string()) throw Error("not a text", ErrorKind::BadInput);
  return v->get<std::string>();
}

// The one boolean member of a switch body; nullopt for a body that is not JSON of that shape.
std::optional<bool> switchBody(const Call& c, std::string_view name) {
  auto body = DecodeBody(c.req.body());
  if (!body) return std::nullopt;
  try {
    return boolMember(*body, name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Trimmed, cut to 40 bytes, without control characters and angle brackets; the default when
// nothing is left. A character the cut splits no longer decodes: its bytes become U+FFFD.
std::string cleanProductName(std::string_view raw) {
  std::string s(TrimSpace(raw));
  if (s.empty()) s = kDefaultProductName;
  if (s.size() > kMaxProductNameBytes) s.resize(kMaxProductNameBytes);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(std::string_view(s).substr(i));
    if (r >= 0x20 && r != '<' && r != '>') AppendRune(out, r);
    i += n;
  }
  return out.empty() ? kDefaultProductName : out;
}

const std::string& actor(const Call& c) {
  static const std::string none;
  return c.session ? c.session->Username : none;
}

Json single(const char* key, Json value) {
  Json o = Json::object();
  o[key] = std::move(value);
  return o;
}

bool switchOn(const std::optional<std::string>& v) { return v != std::optional<std::string>("0"); }

}  // namespace

std::string Server::productName() {
  std::string name(TrimSpace(getMeta("product_name", kDefaultProductName)));
  return name.empty() ? kDefaultProductName : name;
}

void Server::handleBrandingGet(Call& c) {
  Json o = Json::object();
  o["product_name"] = productName();
  o["default"] = kDefaultProductName;
  writeJSON(c.res, status::ok, o);
}

void Server::handleBrandingPut(Call& c) {
  auto body = DecodeBody(c.req.body());
  std::string raw;
  try {
    if (!body) throw Error("not an object", ErrorKind::BadInput);
    raw = textMember(*body, "product_name");
  } catch (const std::exception&) {
    return writeErr(c.res, status::bad_request, "bad request");
  }
  const std::string name = cleanProductName(raw);
  try {
    St.SetMeta("product_name", name);
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  audit(actor(c), "branding.product_name", clientIP(c), single("name", name));
  writeJSON(c.res, status::ok, single("product_name", name));
}

void Server::handleSSHGet(Call& c) {
  std::optional<std::string> v;
  try {
    v = St.GetMeta("ssh_password_login");
  } catch (const std::exception&) {
    // Read as the missing row: on, as the SSH drop-in renders it.
  }
  writeJSON(c.res, status::ok, single("password_login", switchOn(v)));
}

void Server::handleSSHPut(Call& c) {
  const auto on = switchBody(c, "password_login");
  if (!on) return writeErr(c.res, status::bad_request, "bad request");

  auto lock = lockMutation();
  // The switch is a setting, not an intent row: the undo keeps it, so a refused apply
  // leaves the stored switch matching what the box runs.
  ChangeUndo undo;
  try {
    St.WithTx(Ctx(), [&](store::Tx& tx) {
      undo.KeepMeta(tx, "ssh_password_login");
      tx.Exec(store::kMetaUpsertSQL, {std::string("ssh_password_login"), std::string(*on ? "1" : "0")});
    });
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  audit(actor(c), "ssh.password_login", clientIP(c), single("enabled", *on));
  if (auto err = applyChecked("ssh change", &undo)) return writeErr(c.res, status::unprocessable_entity, *err);
  lock.unlock();
  writeJSON(c.res, status::ok, single("password_login", *on));
}

void Server::handleTelemetryGet(Call& c) {
  std::optional<std::string> v;
  try {
    v = St.GetMeta("diag_telemetry");
  } catch (const std::exception&) {
  }
  writeJSON(c.res, status::ok, single("enabled", switchOn(v)));
}

void Server::handleTelemetryPut(Call& c) {
  const auto on = switchBody(c, "enabled");
  if (!on) return writeErr(c.res, status::bad_request, "bad json");
  try {
    St.SetMeta("diag_telemetry", *on ? "1" : "0");
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  audit(actor(c), "settings.telemetry", clientIP(c), single("enabled", *on));
  writeJSON(c.res, status::ok, single("enabled", *on));
}

void Server::handleTOTPSetup(Call& c) {
  const std::string secret = auth::NewTOTPSecret();
  std::optional<store::SqlRow> row;
  try {
    row = St.DB().QueryRow("SELECT id,username FROM admin_user WHERE id=?", {c.id});
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  if (!row) return writeErr(c.res, status::not_found, "user not found");
  const int64_t id = store::AsInt((*row)[0]);
  const std::string username = store::AsText((*row)[1]);

  // A first secret is stored at once; one that would replace a secret the account may be
  // signing in with waits for its first good code (handleTOTPEnable).
  int written = 0;
  try {
    written = St.DB().Exec("UPDATE admin_user SET totp_secret=? WHERE id=? AND COALESCE(totp_secret,'')=''", {secret, id});
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  {
    std::lock_guard lk(totpMu_);
    if (written > 0) totpPending_.erase(id);
    else totpPending_[id] = PendingTOTP{username, secret};
  }
  audit(actor(c), "user.totp_setup", clientIP(c), single("id", c.id));
  Json o = Json::object();
  o["secret"] = secret;
  o["uri"] = auth::TOTPProvisioningURI(username, secret);
  writeJSON(c.res, status::ok, o);
}

void Server::handleTOTPEnable(Call& c) {
  std::string code;
  if (auto body = DecodeBody(c.req.body())) {
    try {
      code = textMember(*body, "code");
    } catch (const std::exception&) {
      // An unusable body is an empty code, which no secret accepts.
    }
  }
  std::optional<store::SqlRow> row;
  try {
    row = St.DB().QueryRow("SELECT id,username,COALESCE(totp_secret,'') FROM admin_user WHERE id=?", {c.id});
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  if (!row) return writeErr(c.res, status::not_found, "user not found");
  const int64_t id = store::AsInt((*row)[0]);
  const std::string username = store::AsText((*row)[1]);

  // A waiting re-enrolment is what this code confirms; without one, the stored secret.
  std::string secret = store::AsText((*row)[2]);
  std::optional<std::string> pending;
  {
    std::lock_guard lk(totpMu_);
    if (auto it = totpPending_.find(id); it != totpPending_.end()) {
      // A secret made for an account that has since been renamed or replaced confirms nothing.
      if (it->second.username == username) pending = it->second.secret;
      else totpPending_.erase(it);
    }
  }
  if (pending) secret = *pending;
  if (secret.empty() || !auth::TOTPValidate(secret, code)) return writeErr(c.res, status::bad_request, "invalid code");

  int written = 0;
  try {
    written = St.DB().Exec("UPDATE admin_user SET totp_secret=?,totp_enabled=1 WHERE id=? AND username=?",
                           {secret, id, username});
  } catch (const std::exception& e) {
    return writeErr(c.res, status::internal_server_error, e.what());
  }
  if (written == 0) return writeErr(c.res, status::not_found, "user not found");
  if (pending) {
    std::lock_guard lk(totpMu_);
    if (auto it = totpPending_.find(id); it != totpPending_.end() && it->second.secret == *pending) totpPending_.erase(it);
  }
  audit(actor(c), "user.totp_enable", clientIP(c), single("id", c.id));
  writeJSON(c.res, status::ok, single("enabled", true));
}

namespace {

// The installed text when it reads and is not empty, else the built-in one; never fails.
void writeLegalText(Call& c, const std::string& path, std::string_view builtIn, std::string_view filename) {
  std::string body;
  if (auto installed = fs::ReadFile(path); installed && !installed->empty()) body = std::move(*installed);
  else body = std::string(builtIn);
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "text/plain; charset=utf-8");
  c.res.set(mgmt::http::field::content_disposition, "inline; filename=" + std::string(filename));
  c.res.set("X-Content-Type-Options", "nosniff");
  c.res.body() = std::move(body);
}

}  // namespace

void Server::handleEULA(Call& c) { writeLegalText(c, EULAPath, BuiltInEULA(), "EULA.txt"); }

void Server::handleLicences(Call& c) {
  writeLegalText(c, NoticesPath, BuiltInNotices(), "THIRD-PARTY-NOTICES.txt");
}

}  // namespace brx::api
