// Settings outside the table engine: the display name, SSH password logins, the diagnostics
// upload switch and its test trigger, TOTP enrolment of one account, the two legal texts,
// and the health and version replies.
#include <chrono>
#include <utility>

#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "api/accounts.h"
#include "api/area.h"
#include "api/gate.h"
#include "api/legal.h"
#include "api/reply.h"
#include "api/settings_area.h"
#include "api/dns_control_area.h"
#include "api/tables.h"
#include "auth/totp.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "common/version.h"
#include "store/upkeep.h"
#include "store/accounts.h"
#include "store/damage.h"
#include "store/meta.h"
#include "store/snapshots.h"
#include "workers/link_state.h"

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

// The account the path's id names (bound as the text it is); throws 404 for no such
// account, 500 when the database cannot say.
struct Account {
  int64_t id = 0;
  std::string username, totpSecret;
};
std::optional<Account> accountOf(store::Store& st, Call& c) {
  std::optional<store::AdminUser> row;
  try {
    row = store::AccountByID(st, c.id);
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  if (!row) {
    throw Error("user not found", ErrorKind::NotFound);
  }
  return Account{row->ID, row->Username, row->TotpSecret};
}

Json single(const char* key, Json value) {
  Json o = Json::object();
  o[key] = std::move(value);
  return o;
}

// A switch setting: on unless it reads exactly "0"; a row that cannot be read counts as missing.
bool switchOn(store::Store& st, std::string_view key) {
  try {
    return st.GetMeta(key) != std::optional<std::string>("0");
  } catch (const std::exception&) {
    return true;
  }
}

// One setting as a change that applies nothing.
StoredChange settingChange(Json detail, std::string key, std::string value) {
  return {.detail = std::move(detail),
          .applying = Applying::Nothing(),
          .write = [key = std::move(key), value = std::move(value)](store::Tx& tx, ChangeUndo&) {
            store::WriteMeta(tx, key, value);
          }};
}

}  // namespace

SettingsArea::SettingsArea(AreaDeps& d)
    : sh_(d.sh), acc_(d.accounts), signer_(d.signer), St(d.sh.St), hooks_(std::move(d.hooks.Settings)) {}

bool SettingsArea::signedIn(const Call& c) {
  const auto token = SessionCookie(c.req);
  if (!token) return false;
  try {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return acc_.Sessions().Check(signer_, *token, now).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<Route> SettingsArea::Rows() {
  using V = mgmt::http::verb;
  constexpr auto P = Guard::Public;
  constexpr auto S = Guard::Session;
  constexpr auto A = Guard::Admin;
  using T = SettingsArea;
  return {
      {V::get, "/api/health", P, "handleHealth", On<&T::handleHealth>},
      {V::get, "/api/version", P, "handleVersion", On<&T::handleVersion>},
      {V::get, "/api/licences", P, "handleLicences", On<&T::handleLicences>},
      {V::get, "/api/eula", P, "handleEULA", On<&T::handleEULA>},
      {V::post, "/api/users/{id}/totp/setup", A, "handleTOTPSetup", On<&T::handleTOTPSetup>, "user.totp_setup"},
      {V::post, "/api/users/{id}/totp/enable", A, "handleTOTPEnable", On<&T::handleTOTPEnable>, "user.totp_enable"},
      {V::get, "/api/ssh", S, "handleSSHGet", On<&T::handleSSHGet>},
      {V::put, "/api/ssh", A, "handleSSHPut", On<&T::handleSSHPut>, "ssh.password_login"},
      {V::get, "/api/settings/branding", S, "handleBrandingGet", On<&T::handleBrandingGet>},
      {V::put, "/api/settings/branding", A, "handleBrandingPut", On<&T::handleBrandingPut>, "branding.product_name"},
      {V::get, "/api/settings/telemetry", S, "handleTelemetryGet", On<&T::handleTelemetryGet>},
      {V::put, "/api/settings/telemetry", A, "handleTelemetryPut", On<&T::handleTelemetryPut>, "settings.telemetry"},
      {V::post, "/api/diag/test", A, "handleDiagTest", On<&T::handleDiagTest>},
      {V::get, "/api/settings/snapshots", S, "handleSnapshotRetentionGet", On<&T::handleSnapshotRetentionGet>},
      {V::put, "/api/settings/snapshots", A, "handleSnapshotRetentionPut", On<&T::handleSnapshotRetentionPut>,
       "settings.snapshots"},
  };
}

std::string SettingsArea::productName() {
  std::string name(TrimSpace(sh_.getMeta("product_name", kDefaultProductName)));
  return name.empty() ? kDefaultProductName : name;
}

void SettingsArea::handleBrandingGet(Call& c) {
  Json o = Json::object();
  o["product_name"] = productName();
  o["default"] = kDefaultProductName;
  writeJSON(c.res, status::ok, o);
}

void SettingsArea::handleBrandingPut(Call& c) {
  auto body = DecodeBody(c.req.body());
  std::string raw;
  try {
    if (!body) throw Error("not an object", ErrorKind::BadInput);
    raw = textMember(*body, "product_name");
  } catch (const std::exception&) {
    throw Error("bad request", ErrorKind::BadInput);
  }
  const std::string name = cleanProductName(raw);
  sh_.change(c, settingChange(single("name", name), "product_name", name));
  writeJSON(c.res, status::ok, single("product_name", name));
}

void SettingsArea::handleSSHGet(Call& c) {
  writeJSON(c.res, status::ok, single("password_login", switchOn(St, "ssh_password_login")));
}

void SettingsArea::handleSSHPut(Call& c) {
  const auto on = switchBody(c, "password_login");
  if (!on) throw Error("bad request", ErrorKind::BadInput);

  // The switch is a setting, not an intent row: the undo keeps it, so a refused apply
  // leaves the stored switch matching what the box runs.
  sh_.change(c,
             {.detail = single("enabled", *on), .applying = reasons::kSSH, .write = [&](store::Tx& tx, ChangeUndo& undo) {
                undo.KeepMeta(tx, "ssh_password_login");
                store::WriteMeta(tx, "ssh_password_login", *on ? "1" : "0");
              }});
  writeJSON(c.res, status::ok, single("password_login", *on));
}

void SettingsArea::handleTelemetryGet(Call& c) {
  writeJSON(c.res, status::ok, single("enabled", switchOn(St, "diag_telemetry")));
}

void SettingsArea::handleTelemetryPut(Call& c) {
  const auto on = switchBody(c, "enabled");
  if (!on) throw Error("bad json", ErrorKind::BadInput);
  sh_.change(c, settingChange(single("enabled", *on), "diag_telemetry", *on ? "1" : "0"));
  writeJSON(c.res, status::ok, single("enabled", *on));
}

namespace {

Json retentionJSON(const store::SnapshotRetention& r) {
  Json o = Json::object();
  o["keep"] = r.Keep;
  o["keep_days"] = r.KeepDays;
  return o;
}

// A whole number member within [lo, hi]; the current value when absent.
int64_t boundedMember(const Json& body, std::string_view name, int64_t current, int64_t lo, int64_t hi) {
  const Json* v = bodyMember(body, name);
  if (!v) return current;
  if (!v->is_number_integer() || v->get<int64_t>() < lo || v->get<int64_t>() > hi)
    throw Error(fmt::format("{} must be a whole number from {} to {}", name, lo, hi), ErrorKind::BadInput);
  return v->get<int64_t>();
}

}  // namespace

void SettingsArea::handleSnapshotRetentionGet(Call& c) {
  writeJSON(c.res, status::ok, retentionJSON(store::ReadSnapshotRetention(St)));
}

void SettingsArea::handleSnapshotRetentionPut(Call& c) {
  auto body = DecodeBody(c.req.body());
  if (!body || !body->is_object()) throw Error("bad request", ErrorKind::BadInput);
  store::SnapshotRetention r = store::ReadSnapshotRetention(St);
  r.Keep = boundedMember(*body, "keep", r.Keep, 1, store::kSnapshotKeepMax);
  r.KeepDays = boundedMember(*body, "keep_days", r.KeepDays, 0, store::kSnapshotKeepDaysMax);
  sh_.change(c, {.detail = retentionJSON(r), .applying = Applying::Nothing(), .write = [&](store::Tx& tx, ChangeUndo&) {
                   store::WriteSnapshotRetention(tx, r);
                 }});
  writeJSON(c.res, status::ok, retentionJSON(r));
}

void SettingsArea::handleTOTPSetup(Call& c) {
  const std::string secret = auth::NewTOTPSecret();
  const auto acct = accountOf(St, c);
  if (!acct) return;
  const int64_t id = acct->id;
  const std::string& username = acct->username;

  // A first secret is stored at once; one that would replace a secret the account may be
  // signing in with waits for its first good code (handleTOTPEnable).
  int written = 0;
  sh_.change(c, {.detail = single("id", c.id), .applying = Applying::Nothing(), .write = [&](store::Tx& tx, ChangeUndo&) {
                   written = store::SetFirstTOTPSecret(tx, id, secret);
                 }});
  {
    std::lock_guard lk(totpMu_);
    if (written > 0)
      totpPending_.erase(id);
    else
      totpPending_[id] = PendingTOTP{username, secret};
  }
  Json o = Json::object();
  o["secret"] = secret;
  o["uri"] = auth::TOTPProvisioningURI(username, secret);
  writeJSON(c.res, status::ok, o);
}

void SettingsArea::handleTOTPEnable(Call& c) {
  std::string code;
  if (auto body = DecodeBody(c.req.body())) {
    try {
      code = textMember(*body, "code");
    } catch (const std::exception&) {
      // An unusable body is an empty code, which no secret accepts.
    }
  }
  const auto acct = accountOf(St, c);
  if (!acct) return;
  const int64_t id = acct->id;
  const std::string& username = acct->username;

  // A waiting re-enrolment is what this code confirms; without one, the stored secret.
  std::string secret = acct->totpSecret;
  std::optional<std::string> pending;
  {
    std::lock_guard lk(totpMu_);
    if (auto it = totpPending_.find(id); it != totpPending_.end()) {
      // A secret made for an account that has since been renamed or replaced confirms nothing.
      if (it->second.username == username)
        pending = it->second.secret;
      else
        totpPending_.erase(it);
    }
  }
  if (pending) secret = *pending;
  if (secret.empty() || !auth::TOTPValidate(secret, code)) throw Error("invalid code", ErrorKind::BadInput);

  sh_.change(c, {.detail = single("id", c.id), .applying = Applying::Nothing(), .write = [&](store::Tx& tx, ChangeUndo&) {
                   if (store::EnableTOTP(tx, id, username, secret) == 0)
                     throw Error("user not found", ErrorKind::NotFound);
                 }});
  if (pending) {
    std::lock_guard lk(totpMu_);
    if (auto it = totpPending_.find(id); it != totpPending_.end() && it->second.secret == *pending)
      totpPending_.erase(it);
  }
  writeJSON(c.res, status::ok, single("enabled", true));
}

namespace {

// The installed text when it reads and is not empty, else the built-in one; never fails.
void writeLegalText(Call& c, const std::string& path, std::string_view builtIn, std::string_view filename) {
  std::string body;
  if (auto installed = fs::ReadFile(path); installed && !installed->empty())
    body = std::move(*installed);
  else
    body = std::string(builtIn);
  c.res.result(status::ok);
  c.res.set(mgmt::http::field::content_type, "text/plain; charset=utf-8");
  c.res.set(mgmt::http::field::content_disposition, "inline; filename=" + std::string(filename));
  c.res.set("X-Content-Type-Options", "nosniff");
  c.res.body() = std::move(body);
}

}  // namespace

void SettingsArea::handleEULA(Call& c) { writeLegalText(c, hooks_.EULAPath, BuiltInEULA(), "EULA.txt"); }

void SettingsArea::handleLicences(Call& c) {
  writeLegalText(c, hooks_.NoticesPath, BuiltInNotices(), "THIRD-PARTY-NOTICES.txt");
}

void SettingsArea::handleDiagTest(Call& c) {
  if (sh_.Caps.TriggerDiag) sh_.Caps.TriggerDiag();
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, status::ok, o);
}

namespace {

// Which ruleset the box runs on, as the health reply names it, and the sentence for it.
std::pair<const char*, const char*> rulesetHealth(apply::RulesetSource s) {
  using S = apply::RulesetSource;
  switch (s) {
    case S::kIntent: return {"intent", ""};
    case S::kKept:
      return {"last_good", "the intent's ruleset did not load at start; the last ruleset that loaded is in place"};
    case S::kFailClosed:
      return {"fail_closed",
              "the intent's ruleset did not load at start and none was kept: the built-in fail-closed ruleset is in "
              "place (WAN input dropped, only the LAN console and SSH answer, nothing forwarded)"};
    case S::kNone:
      return {"none",
              "no ruleset is loaded: the intent's ruleset did not load at start, nor did a kept one or the "
              "built-in fail-closed one"};
    case S::kNotLoaded: break;
  }
  return {"not_loaded", ""};
}

}  // namespace

void SettingsArea::handleHealth(Call& c) {
  const auto now = std::chrono::system_clock::now();
  const apply::Applier::RulesetState rs = sh_.App.Ruleset();
  const apply::RulesetSource src = rs.source;
  const auto [ruleset, note] = rulesetHealth(src);
  std::string wan = hooks_.WanIface ? hooks_.WanIface() : "";
  if (wan.empty()) wan = "wan0";
  const workers::LinkState link = workers::ReadLinkState(sh_.App.P.SysClassNet, wan);
  const std::optional<store::DamageSeen> damage = store::DamageSeenIn(St);
  const std::vector<render::LeftOutRow> leftOut = sh_.App.LeftOutRows();
  const auto upstream = sh_.Caps.Upstream ? sh_.Caps.Upstream() : std::nullopt;
  // A resolver the box cannot reach leaves the LAN without names: as degraded as a dead link.
  const bool upstreamFailing = upstream && upstream->encrypted && upstream->state == "failing";
  const bool degraded =
      apply::IsFallback(src) || link == workers::LinkState::Down || damage || !leftOut.empty() || upstreamFailing;
  // Asked only when the reply has something for an operator alone.
  const bool operatorAsks = ((apply::IsFallback(src) && !rs.error.empty()) || !leftOut.empty()) && signedIn(c);
  Json o = Json::object();
  o["server_unix"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  o["status"] = degraded ? "degraded" : "ok";
  o["time"] = FormatRFC3339(now);
  o["ruleset"] = ruleset;
  o["ruleset_note"] = note;
  o["ruleset_since"] = rs.sinceUTC;
  o["ruleset_kept_utc"] = rs.keptUTC;
  // nft's own words name the box's rules: only for an operator who is signed in.
  if (apply::IsFallback(src) && !rs.error.empty() && operatorAsks) o["ruleset_error"] = rs.error;
  o["wan_link"] = workers::LinkStateText(link);
  // Stored rows the configuration leaves out because a value cannot be read, by name.
  if (const auto rows = store::PassedOverRows(); !rows.empty() && signedIn(c)) o["unreadable_rows"] = rows;
  if (damage) {
    o["database"] = "damaged";
    o["database_since"] = damage->firstUTC;
    o["database_note"] = fmt::format(
        "the intent database {} is damaged ({}): sign-ins, changes and applies that read the damaged part "
        "fail. To restore: {}. {}",
        St.Path(), damage->cause, store::RestoreSteps(St.Path()), store::IntentElsewhere(""));
  }
  if (!leftOut.empty()) {
    // The rows by table and id for anyone; their values only to an operator.
    Json rows = Json::array();
    std::string named;
    for (const auto& r : leftOut) {
      Json row = Json::object();
      row["table"] = r.table;
      row["id"] = r.id;
      if (operatorAsks) row["why"] = r.why;
      rows.push_back(std::move(row));
      named += fmt::format("{}{} {}", named.empty() ? "" : ", ", r.table, r.id);
    }
    o["left_out"] = std::move(rows);
    const bool one = leftOut.size() == 1;
    o["left_out_note"] = fmt::format("{} {} of the intent {} left out of the firewall ruleset: {}", leftOut.size(),
                                     one ? "row" : "rows", one ? "is" : "are", named);
  }
  o["upkeep"] = store::UpkeepNote();  // "" unless an upgrade's work is under way
  // The resolver and a failure's words (its certificate): for a signed-in operator only.
  if (upstream) o["dns_upstream"] = UpstreamHealthJSON(*upstream, signedIn(c));
  writeJSON(c.res, status::ok, o);
}

void SettingsArea::handleVersion(Call& c) {
  std::string schema;
  try {
    schema = St.SchemaVersion().value_or("");
  } catch (const std::exception&) {
  }
  Json o = Json::object();
  o["product"] = "corvane";
  o["product_name"] = productName();
  o["schema_version"] = schema;
  o["version"] = kVersion;
  o["commit"] = ProgramBuild().commit;
  o["modified"] = ProgramBuild().modified;
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
