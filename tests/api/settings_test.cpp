// The settings endpoints over real HTTP on loopback: display name, SSH password logins, the
// diagnostics switch and its test button, TOTP enrolment with codes from oathtool, and the
// legal texts with their built-in fallbacks.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/totp.h"
#include "common/exec.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "fixture.h"

namespace brx::api::testing {
namespace {

// The code of secret at unix time `at` (now when 0), from the reference tool.
std::string OathCode(const std::string& secret, int64_t at = 0) {
  // Uses a RealRunner so the oathtool binary really runs, and the expected codes come from outside
  // the code under test.
  exec::RealRunner real;
  // The -b flag makes the tool read the secret as base32.
  std::vector<std::string> argv = {"oathtool", "--totp", "-b", secret};
  // --now=@ pins the tool's clock to the given unix seconds. An at of 0 means the current time, so
  // this helper can never ask for the epoch itself.
  if (at) argv.push_back("--now=@" + std::to_string(at));
  auto r = real.Run(Ctx(), argv);
  // A failed run is recorded as a test failure but still returns the trimmed output. That output
  // is then empty or wrong, so the caller's comparison fails as well.
  EXPECT_TRUE(r.Ok()) << r.err;
  // TrimSpace drops the trailing newline the tool prints after the digits, so the result compares
  // equal to a bare code.
  return std::string(TrimSpace(r.out));
}

// Wall-clock seconds since the epoch: the time base that TOTP steps and oathtool's --now both
// count in.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Starts a server with a signed-in admin and adds a readonly user, viewer, whose cookie is kept.
// The helpers read the store directly to check what each HTTP call left behind.
class Settings : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ServeSignedIn();
    AddUser("viewer", "viewer-pw", "readonly");
    // The readonly user's session cookie, passed to As for every readonly-role request.
    viewer = SignIn("viewer", "viewer-pw");
  }
  // An empty optional means no row for the key. The tests use this to prove that a refused or
  // failed write stored nothing.
  std::optional<std::string> Meta(const std::string& key) { return st->GetMeta(key); }
  std::string LastAudit() {
    // The highest id is the newest row. Action and detail are joined by one space, and the tests
    // compare that line whole.
    auto r = st->DB().QueryRow("SELECT action || ' ' || detail FROM audit_log ORDER BY id DESC LIMIT 1");
    // An empty audit log gives an empty string rather than failing.
    return r ? store::AsText((*r)[0]) : "";
  }
  int64_t UserID(const std::string& name) {
    // The row is dereferenced without a check, so the name must belong to an existing account.
    return store::AsInt((*st->DB().QueryRow("SELECT id FROM admin_user WHERE username=?", {name}))[0]);
  }
  std::string StoredSecret(const std::string& name) {
    // COALESCE turns a NULL secret into an empty string, so an account that was never set up reads
    // as "".
    return store::AsText((*st->DB().QueryRow("SELECT COALESCE(totp_secret,'') FROM admin_user WHERE username=?", {name}))[0]);
  }
  int64_t Enabled(const std::string& name) {
    // Reads the stored flag as an integer: the tests expect 0 before a successful enable and 1
    // after.
    return store::AsInt((*st->DB().QueryRow("SELECT totp_enabled FROM admin_user WHERE username=?", {name}))[0]);
  }
  // A trigger that refuses every write of one table, as a full or broken disk would.
  void BreakWrites(const std::string& table) {
    // Creates two triggers per table, one for INSERT and one for UPDATE, named
    // broken_<table>_<op>. DELETE is left working. RAISE(ABORT) fails the statement with the given
    // message, which the tests look for in the 500 reply.
    for (const char* op : {"INSERT", "UPDATE"})
      st->DB().Exec(fmt::format("CREATE TRIGGER broken_{0}_{1} BEFORE {1} ON {0} BEGIN SELECT RAISE(ABORT,'disk I/O error'); END",
                                table, op));
  }
  // The viewer's cookie, set in SetUp.
  std::string viewer;
};

// For each route, an anonymous request and a readonly request must get the listed statuses. The
// legal texts answer 200 to both, the settings GETs answer 200 to the viewer, and every write is
// refused.
TEST_F(Settings, GuardsOfEveryRoute) {
  struct Case {
    std::string method, path, body;
    int anonymous, readonly;
  };
  // An existing account's id, so a refusal on the TOTP routes comes from the role guard and not
  // from a missing user.
  const std::string id = std::to_string(UserID("viewer"));
  const std::vector<Case> cases = {
      {"GET", "/api/settings/branding", "", 401, 200},
      {"PUT", "/api/settings/branding", R"({"product_name":"x"})", 401, 403},
      {"GET", "/api/ssh", "", 401, 200},
      {"PUT", "/api/ssh", R"({"password_login":true})", 401, 403},
      {"GET", "/api/settings/telemetry", "", 401, 200},
      {"PUT", "/api/settings/telemetry", R"({"enabled":true})", 401, 403},
      {"GET", "/api/settings/snapshots", "", 401, 200},
      {"PUT", "/api/settings/snapshots", R"({"keep":1})", 401, 403},
      {"POST", "/api/diag/test", "", 401, 403},
      {"POST", "/api/users/" + id + "/totp/setup", "", 401, 403},
      {"POST", "/api/users/" + id + "/totp/enable", R"({"code":"123456"})", 401, 403},
      {"GET", "/api/eula", "", 200, 200},
      {"GET", "/api/licences", "", 200, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    // Do sends the request with no cookie at all.
    auto anon = Do(k.method, k.path, k.body);
    EXPECT_EQ(anon.status, k.anonymous) << anon.body;
    // Only the 401 answers carry this fixed body; the legal texts answer 200 with their own text.
    if (k.anonymous == 401) {
      EXPECT_EQ(anon.body, "{\"error\":\"authentication required\"}\n");
    }
    auto ro = As(viewer, k.method, k.path, k.body);
    EXPECT_EQ(ro.status, k.readonly) << ro.body;
    // Every 403 carries the same readonly refusal, whatever the route.
    if (k.readonly == 403) {
      EXPECT_EQ(ro.body, "{\"error\":\"readonly role cannot mutate\"}\n");
    }
  }
  // Nothing the refused requests carried was stored.
  EXPECT_FALSE(Meta("product_name"));
  EXPECT_FALSE(Meta("ssh_password_login"));
  EXPECT_FALSE(Meta("diag_telemetry"));
  // Setup was refused, so the viewer still has no stored secret.
  EXPECT_EQ(StoredSecret("viewer"), "");
}

// Each name is sent by PUT and must come back cleaned the same way in the reply, the meta row, the
// audit detail and the viewer's GET.
TEST_F(Settings, BrandingCleansTheName) {
  const std::string e = "\xc3\xa9";  // é, two bytes
  struct Case {
    std::string sent, stored;
  };
  // Blank names, and names that are empty once control characters and angle brackets go, fall back
  // to the default. 50 bytes are cut to 40. Tabs and newlines are dropped, inner spaces kept and
  // outer ones trimmed. 39 bytes plus the two-byte character make 41: the cut at 40 falls inside
  // that character, and a three-byte sequence takes its place. 38 plus 2 is exactly 40 and is
  // kept. An inner multibyte character survives.
  const std::vector<Case> cases = {
      {"   ", "KelvoraFW"},
      {"\x01<>\x1f", "KelvoraFW"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"a<b>c", "abc"},
      {"  Home\tGate\nway  ", "HomeGateway"},
      {std::string(39, 'x') + e, std::string(39, 'x') + "\xef\xbf\xbd"},
      {std::string(38, 'x') + e, std::string(38, 'x') + e},
      {" Kelvora \xe2\x80\x94 Lab ", "Kelvora \xe2\x80\x94 Lab"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent);
    auto r = Admin("PUT", "/api/settings/branding", MarshalJSON(Json{{"product_name", k.sent}}));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ParseJSON(r.body)["product_name"], k.stored);
    EXPECT_EQ(Meta("product_name"), k.stored);
    EXPECT_EQ(LastAudit(), "branding.product_name " + MarshalJSON(Json{{"name", k.stored}}));
    EXPECT_EQ(ParseJSON(As(viewer, "GET", "/api/settings/branding").body)["product_name"], k.stored);
  }
  // The last case's name stays stored, and the public version route, which needs no session,
  // reports it.
  EXPECT_EQ(ParseJSON(Do("GET", "/api/version").body)["product_name"], "Kelvora \xe2\x80\x94 Lab");
}

TEST_F(Settings, BrandingReadsTrimmedWithTheDefault) {
  // With no meta row the name equals the default, and the reply carries both.
  EXPECT_EQ(Admin("GET", "/api/settings/branding").body, "{\"product_name\":\"KelvoraFW\",\"default\":\"KelvoraFW\"}\n");
  st->SetMeta("product_name", "  Edge Box \t");
  // A stored value is trimmed on read, not only on write.
  EXPECT_EQ(Admin("GET", "/api/settings/branding").body, "{\"product_name\":\"Edge Box\",\"default\":\"KelvoraFW\"}\n");
  st->SetMeta("product_name", " \n ");
  // A whitespace-only stored value reads as the default on this route and on the public version
  // route.
  EXPECT_EQ(ParseJSON(Admin("GET", "/api/settings/branding").body)["product_name"], "KelvoraFW");
  EXPECT_EQ(ParseJSON(Do("GET", "/api/version").body)["product_name"], "KelvoraFW");
}

// Branding and SSH answer malformed bodies with "bad request", telemetry with "bad json". A wrong
// member type, such as a number for the name or a string or number for a boolean, counts as
// malformed.
TEST_F(Settings, BadBodiesAreRefusedWithTheirRoutesWords) {
  struct Case {
    std::string path, body, error;
  };
  const std::vector<Case> cases = {
      {"/api/settings/branding", "not json", "bad request"},
      {"/api/settings/branding", "[]", "bad request"},
      {"/api/settings/branding", R"({"product_name":5})", "bad request"},
      {"/api/ssh", "", "bad request"},
      {"/api/ssh", R"({"password_login":"yes"})", "bad request"},
      {"/api/ssh", R"({"password_login":1})", "bad request"},
      {"/api/settings/telemetry", "not json", "bad json"},
      {"/api/settings/telemetry", R"({"enabled":"0"})", "bad json"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.body);
    auto r = Admin("PUT", k.path, k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"" + k.error + "\"}\n");
  }
  // None of the refused bodies created a meta row.
  EXPECT_FALSE(Meta("product_name"));
  EXPECT_FALSE(Meta("ssh_password_login"));
  EXPECT_FALSE(Meta("diag_telemetry"));
}

TEST_F(Settings, SnapshotRetentionReadsDefaultsAndTakesBoundedWholeNumbers) {
  // With nothing stored the defaults are keep 10 and keep_days 2.
  EXPECT_EQ(Admin("GET", "/api/settings/snapshots").body, "{\"keep\":10,\"keep_days\":2}\n");
  // A body may set one member alone: the other keeps its current value, as keep_days 2 in the
  // reply shows.
  auto r = Admin("PUT", "/api/settings/snapshots", R"({"keep":25})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"keep\":25,\"keep_days\":2}\n");
  EXPECT_EQ(LastAudit(), "settings.snapshots {\"keep\":25,\"keep_days\":2}");
  // keep_days 0 lies inside its range of 0 to 3650, and keep stays at the stored 25.
  EXPECT_EQ(Admin("PUT", "/api/settings/snapshots", R"({"keep_days":0})").body, "{\"keep\":25,\"keep_days\":0}\n");
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "bad request"},
      {"[]", "bad request"},
      {R"({"keep":0})", "keep must be a whole number from 1 to 1000"},
      {R"({"keep":"5"})", "keep must be a whole number from 1 to 1000"},
      {R"({"keep":2.5})", "keep must be a whole number from 1 to 1000"},
      {R"({"keep_days":-1})", "keep_days must be a whole number from 0 to 3650"},
      {R"({"keep":5,"keep_days":99999})", "keep_days must be a whole number from 0 to 3650"},
  };
  // A string or a fraction is not a whole number. In the last case a valid keep does not save the
  // body from a bad keep_days. The GET after the loop shows that no refused body changed either
  // value.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    r = Admin("PUT", "/api/settings/snapshots", k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"" + k.error + "\"}\n");
  }
  EXPECT_EQ(Admin("GET", "/api/settings/snapshots").body, "{\"keep\":25,\"keep_days\":0}\n");
  // A stored value out of range reads as its default.
  st->SetMeta("snapshot_keep", "0");
  // A stored keep of 0 is below the range 1 to 1000, so it reads as the default 10, while
  // keep_days keeps its stored 0.
  EXPECT_EQ(Admin("GET", "/api/settings/snapshots").body, "{\"keep\":10,\"keep_days\":0}\n");
}

// The SSH and telemetry switches read true for a missing row and for any stored value other than
// exactly "0", such as "00", "false" or "".
TEST_F(Settings, SwitchesReadOnUnlessExactlyZero) {
  for (const char* path : {"/api/ssh", "/api/settings/telemetry"}) {
    // Maps each route to its meta key and its JSON member.
    const std::string key = std::string(path) == "/api/ssh" ? "ssh_password_login" : "diag_telemetry";
    const std::string member = key == "ssh_password_login" ? "password_login" : "enabled";
    SCOPED_TRACE(path);
    EXPECT_EQ(ParseJSON(Admin("GET", path).body)[member], true);  // no row
    for (const char* v : {"no", "", "false", "00"}) {
      st->SetMeta(key, v);
      EXPECT_EQ(ParseJSON(Admin("GET", path).body)[member], true) << v;
    }
    // A missing member is false.
    auto r = Admin("PUT", path, "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    // The reply echoes the stored state under the lower-case member name.
    EXPECT_EQ(r.body, "{\"" + member + "\":false}\n");
    EXPECT_EQ(Meta(key), "0");
    EXPECT_EQ(ParseJSON(Admin("GET", path).body)[member], false);
    // Member names match in any case.
    r = Admin("PUT", path, "{\"" + ToUpperASCII(member) + "\":true}");
    EXPECT_EQ(r.body, "{\"" + member + "\":true}\n");
    EXPECT_EQ(Meta(key), "1");
  }
  // After the loop the newest audit is telemetry's last write, with its detail under "enabled".
  EXPECT_EQ(LastAudit(), "settings.telemetry {\"enabled\":true}");
}

// With DryRun false the server carries the change out, so there is a snapshot and a rendered
// drop-in file to check.
TEST_F(Settings, SSHChangeAppliesAndRendersTheDropIn) {
  app->DryRun = false;
  auto r = Admin("PUT", "/api/ssh", R"({"password_login":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"password_login\":false}\n");
  EXPECT_EQ(LastAudit(), "ssh.password_login {\"enabled\":false}");
  auto label = st->DB().QueryRow("SELECT label,confirmed FROM config_snapshot ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(label);
  EXPECT_EQ(store::AsText((*label)[0]), "ssh change");
  EXPECT_EQ(store::AsInt((*label)[1]), 1);  // never armed for an automatic revert
  auto dropIn = fs::ReadFile(tmp.File("sshd-dropin.conf"));
  ASSERT_TRUE(dropIn);
  EXPECT_NE(dropIn->find("PasswordAuthentication no"), std::string::npos) << *dropIn;
}

// The runner is made to answer the nft -c check with a failing result. The PUT is then refused
// with 422, and the stored switch must return to its earlier value.
TEST_F(Settings, SSHChangeTheBoxRefusesIsTakenBack) {
  app->DryRun = false;
  // Sets a known on state for the refused change to return to.
  ASSERT_EQ(Admin("PUT", "/api/ssh", R"({"password_login":true})").status, 200);
  runner.On({"nft", "-c"}, exec::Result{1, 0, false, "", "Error: syntax error"});
  auto r = Admin("PUT", "/api/ssh", R"({"password_login":false})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(ParseJSON(r.body)["error"].get<std::string>().find("did not apply"), std::string::npos) << r.body;
  // What is stored matches what the reply says: the switch is back to on.
  EXPECT_EQ(Meta("ssh_password_login"), "1");
  EXPECT_EQ(ParseJSON(Admin("GET", "/api/ssh").body)["password_login"], true);
}

// With writes to schema_meta refused, each settings PUT must answer 500 with the database's
// message and add no audit row.
TEST_F(Settings, FailedWritesAreReportedAsFailures) {
  BreakWrites("schema_meta");
  // The audit count before the requests; comparing it afterwards shows the failed writes were not
  // audited.
  const int64_t audits = store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM audit_log"))[0]);
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/settings/branding", R"({"product_name":"Box"})"},
           {"/api/ssh", R"({"password_login":false})"},
           {"/api/settings/telemetry", R"({"enabled":false})"}}) {
    SCOPED_TRACE(path);
    auto r = Admin("PUT", path, body);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("disk I/O error"), std::string::npos) << r.body;
  }
  EXPECT_EQ(store::AsInt((*st->DB().QueryRow("SELECT COUNT(*) FROM audit_log"))[0]), audits);
  EXPECT_FALSE(Meta("ssh_password_login"));
}

// The diag test answers ok with or without a hook, ignores its body, and runs the hook even when
// telemetry is switched off.
TEST_F(Settings, DiagTestRunsTheHookOnceAndAnswersOK) {
  EXPECT_EQ(Admin("POST", "/api/diag/test").body, "{\"ok\":true}\n");  // no hook
  int runs = 0;
  // The hook counts its calls. Rewire follows so the server picks up the new hook.
  hooks.Caps.TriggerDiag = [&] { ++runs; };
  Rewire();
  // Telemetry being off does not block a test run.
  st->SetMeta("diag_telemetry", "0");
  auto r = Admin("POST", "/api/diag/test", "ignored");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(runs, 1);  // the reply waited for the run
}

// ---- TOTP enrolment ----

TEST_F(Settings, TOTPSetupAndEnableWithAnAuthenticatorsCode) {
  // The admin enrols the viewer's account.
  const int64_t id = UserID("viewer");
  auto r = Admin("POST", fmt::format("/api/users/{}/totp/setup", id));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = ParseJSON(r.body);
  const std::string secret = j["secret"];
  // A 32-character secret. The URI embeds it with SHA1, 6 digits and a 30-second period.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_EQ(j["uri"], "otpauth://totp/corvane:viewer?secret=" + secret + "&issuer=corvane&algorithm=SHA1&digits=6&period=30");
  // Setup stores the secret but leaves TOTP disabled until a code confirms it.
  EXPECT_EQ(StoredSecret("viewer"), secret);
  EXPECT_EQ(Enabled("viewer"), 0);
  EXPECT_EQ(LastAudit(), fmt::format("user.totp_setup {{\"id\":\"{}\"}}", id));

  // The in-tree generator and the reference tool agree on the secret's codes.
  const int64_t now = NowUnix();
  // Both sides use step now/30, and now/30*30 is that step's start. For example, now 1000000015
  // gives step 33333333 and tool time 999999990.
  EXPECT_EQ(auth::totpAt(secret, static_cast<uint64_t>(now / 30)), OathCode(secret, now / 30 * 30));

  const std::string enable = fmt::format("/api/users/{}/totp/enable", id);
  // Seven characters with a letter in them are refused as "invalid code".
  EXPECT_EQ(Admin("POST", enable, R"({"code":"000000x"})").body, "{\"error\":\"invalid code\"}\n");
  // rfind(prefix, 0) returns 0 only when the line starts with the prefix. Any other result means
  // the newest audit is not an enable.
  EXPECT_NE(LastAudit().rfind("user.totp_enable", 0), 0u);  // a rejected code is not audited
  // With no time given, the tool's own current clock picks the code.
  r = Admin("POST", enable, MarshalJSON(Json{{"code", OathCode(secret)}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"enabled\":true}\n");
  EXPECT_EQ(Enabled("viewer"), 1);
  EXPECT_EQ(LastAudit(), fmt::format("user.totp_enable {{\"id\":\"{}\"}}", id));

  // Sign-in now needs the second factor.
  EXPECT_EQ(Login("viewer", "viewer-pw").status, 401);
  EXPECT_EQ(Login("viewer", "viewer-pw", OathCode(secret)).status, 200);
}

// The username holds &, = and a space. The label must percent-encode them so they cannot add query
// parameters such as a second secret.
TEST_F(Settings, TOTPURIKeepsAnOddUserNameInsideItsLabel) {
  AddUser("ops&secret=AAAA b", "pw");
  auto r = Admin("POST", fmt::format("/api/users/{}/totp/setup", UserID("ops&secret=AAAA b")));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = ParseJSON(r.body);
  EXPECT_EQ(j["uri"], "otpauth://totp/corvane:ops%26secret%3DAAAA%20b?secret=" + j["secret"].get<std::string>() +
                          "&issuer=corvane&algorithm=SHA1&digits=6&period=30");
}

// An id that is not a number, or that matches no account, gives 404 on both routes. For an account
// that never set up, every enable body is 400 "invalid code": a well-formed code, malformed JSON
// or a numeric code.
TEST_F(Settings, TOTPMissingAccountsAndMissingSecrets) {
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::string viewerEnable = fmt::format("/api/users/{}/totp/enable", UserID("viewer"));
  const std::vector<Case> cases = {
      {"/api/users/abc/totp/setup", "", 404, "user not found"},
      {"/api/users/999/totp/setup", "", 404, "user not found"},
      {"/api/users/999/totp/enable", R"({"code":"123456"})", 404, "user not found"},
      {viewerEnable, R"({"code":"123456"})", 400, "invalid code"},  // never set up
      {viewerEnable, "not json", 400, "invalid code"},
      {viewerEnable, R"({"code":123456})", 400, "invalid code"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.body);
    auto r = Admin("POST", k.path, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, "{\"error\":\"" + k.error + "\"}\n");
  }
  // None of the attempts enabled TOTP.
  EXPECT_EQ(Enabled("viewer"), 0);
}

// Setup issues a pending secret while the stored secret and the enabled flag stay as they were.
// Enable accepts only a code of the newest pending secret, and only then swaps it in.
TEST_F(Settings, TOTPReEnrolmentKeepsTheWorkingSecretUntilConfirmed) {
  // A fixed secret for an account created already enabled.
  const std::string old = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  AddUser("ops", "ops-pw", "admin", old, 1);
  const int64_t id = UserID("ops");
  const std::string setup = fmt::format("/api/users/{}/totp/setup", id);
  const std::string enable = fmt::format("/api/users/{}/totp/enable", id);

  // An abandoned re-enrolment: the account still signs in with its old secret.
  auto r = Admin("POST", setup);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string first = ParseJSON(r.body)["secret"];
  EXPECT_NE(first, old);
  // The pending secret is not written to totp_secret yet.
  EXPECT_EQ(StoredSecret("ops"), old);
  EXPECT_EQ(Enabled("ops"), 1);
  EXPECT_EQ(LastAudit(), fmt::format("user.totp_setup {{\"id\":\"{}\"}}", id));

  // A second setup supersedes the first; the old secret's code does not confirm it.
  r = Admin("POST", setup);
  const std::string second = ParseJSON(r.body)["secret"];
  // The first pending secret was superseded, and the old stored secret is not pending, so both
  // codes are refused with 400.
  EXPECT_EQ(Admin("POST", enable, MarshalJSON(Json{{"code", OathCode(first)}})).status, 400);
  EXPECT_EQ(Admin("POST", enable, MarshalJSON(Json{{"code", OathCode(old)}})).status, 400);
  EXPECT_EQ(StoredSecret("ops"), old);

  // Confirmed: the new secret replaces the old one, and only it signs in.
  r = Admin("POST", enable, MarshalJSON(Json{{"code", OathCode(second)}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Only a confirmed enable replaces the stored secret.
  EXPECT_EQ(StoredSecret("ops"), second);
  EXPECT_EQ(Enabled("ops"), 1);
  // Codes of the next step, so the login's spent-step rule does not get in the way.
  const int64_t next = NowUnix() + 30;
  // The old secret's code no longer signs in.
  EXPECT_EQ(Login("ops", "ops-pw", OathCode(old, next)).status, 401);
  EXPECT_EQ(Login("ops", "ops-pw", OathCode(second, next)).status, 200);
}

// Setup runs before BreakWrites so a pending secret exists. Enable must then answer 500 with the
// database's message and leave TOTP off.
TEST_F(Settings, TOTPEnableReportsAFailedWrite) {
  const int64_t id = UserID("viewer");
  auto r = Admin("POST", fmt::format("/api/users/{}/totp/setup", id));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string secret = ParseJSON(r.body)["secret"];
  BreakWrites("admin_user");
  r = Admin("POST", fmt::format("/api/users/{}/totp/enable", id), MarshalJSON(Json{{"code", OathCode(secret)}}));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(r.body.find("disk I/O error"), std::string::npos) << r.body;
  EXPECT_EQ(Enabled("viewer"), 0);
  // A setup whose secret cannot be written says so too.
  r = Admin("POST", fmt::format("/api/users/{}/totp/setup", UserID("root")));
  EXPECT_EQ(r.status, 500) << r.body;
}

// ---- legal texts ----

TEST_F(Settings, LegalTextsPreferTheInstalledFiles) {
  // Points both routes at files in tmp that do not exist yet. Rewire makes the server use the new
  // paths.
  hooks.Settings.EULAPath = tmp.File("EULA.txt");
  hooks.Settings.NoticesPath = tmp.File("THIRD-PARTY-NOTICES");
  Rewire();
  struct Case {
    std::string path, filename, builtInStart;
    // Points at the hook field, so a case can write that file and later repoint it.
    std::string* file;
  };
  const std::vector<Case> cases = {
      {"/api/eula", "EULA.txt", "KelvoraFW END-USER LICENCE AGREEMENT", &hooks.Settings.EULAPath},
      {"/api/licences", "THIRD-PARTY-NOTICES.txt", "KelvoraFW THIRD-PARTY NOTICES", &hooks.Settings.NoticesPath},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    // Every answer, built-in or from a file, is UTF-8 plain text shown inline, with a file name
    // and nosniff.
    auto check = [&](const HttpReply& r) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename=" + k.filename);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    };
    auto missing = Do("GET", k.path);  // no file, no session
    check(missing);
    // A result of 0 means the body starts with the built-in heading.
    EXPECT_EQ(missing.body.rfind(k.builtInStart, 0), 0u);

    // An empty file counts as missing, and the built-in text is served.
    fs::WriteFileAtomic(*k.file, "");
    auto empty = Do("GET", k.path);
    check(empty);
    EXPECT_EQ(empty.body, missing.body);

    fs::WriteFileAtomic(*k.file, "installed text\n");
    auto installed = Do("GET", k.path);
    check(installed);
    EXPECT_EQ(installed.body, "installed text\n");

    // A path that cannot be read as a file falls back as well.
    *k.file = tmp.File("");
    // Rewire again so the server picks up the changed path.
    Rewire();
    EXPECT_EQ(Do("GET", k.path).body, missing.body);
  }
}

// Points both paths at a file that does not exist, so the built-in texts are served. Each must
// carry every listed phrase.
TEST_F(Settings, BuiltInNoticesCarryTheLicenceAppendix) {
  hooks.Settings.NoticesPath = tmp.File("none");
  Rewire();
  const std::string body = Do("GET", "/api/licences").body;
  for (const char* want : {"AdGuard Home", "GPL-3.0-only", "Written offer", "Unbound", "nftables", "wireguard-tools",
                           "OpenSSH", "dnsmasq", "SQLite", "NON-COMMERCIAL", "APPENDIX", "GNU GENERAL PUBLIC LICENSE",
                           "Version 3, 29 June 2007", "Version 2, June 1991", "CC0 1.0 Universal", "The Unlicense",
                           "Permission is hereby granted", "CC BY-NC-SA 4.0"})
    EXPECT_NE(body.find(want), std::string::npos) << want;
  hooks.Settings.EULAPath = tmp.File("none");
  Rewire();
  const std::string eula = Do("GET", "/api/eula").body;
  for (const char* want : {"48 hours", "never collects", "DNS queries", "PUT /api/settings/telemetry", "AS IS",
                           "Governing law"})
    EXPECT_NE(eula.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace brx::api::testing

namespace brx::api::testing {
namespace {

// A stored row the configuration leaves out because a value cannot be read is named in the
// health of a signed-in operator (its value is the operator's own data, not the public's).
TEST_F(Settings, HealthNamesARowTheConfigurationLeavesOut) {
  // "x" in use_global is not a whole number, so loading the intent leaves the row out and records
  // why.
  st->DB().Exec("INSERT INTO dns_client (id,name,identifier,identifier_type,use_global) VALUES (9,'tv','10.0.0.9','ip','x')");
  // LoadIntent runs after the insert so that it sees the bad row.
  st->LoadIntent(Ctx());
  const Json signedIn = ParseJSON(As(viewer, "GET", "/api/health").body);
  EXPECT_EQ(signedIn.value("unreadable_rows", Json()),
            Json::array({"dns_client.use_global in row id 9: \"x\" is not a whole number"}));
  // An anonymous health request omits the member entirely.
  EXPECT_FALSE(ParseJSON(Do("GET", "/api/health").body).contains("unreadable_rows"));
}

}  // namespace
}  // namespace brx::api::testing
