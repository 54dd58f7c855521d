#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/areas.h"
#include "api/sessions.h"
#include "auth/limiter.h"
#include "auth/selfsigned.h"
#include "common/exec.h"
#include "fixture.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "mgmt/http_server.h"

namespace brx::api::testing {
namespace {

constexpr const char* kSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

std::string Oathtool(const std::string& secret, const std::string& extra = "") {
  exec::RealRunner real;
  std::vector<std::string> argv = {"oathtool", "--totp", "-b", secret};
  if (!extra.empty()) argv.push_back(extra);
  auto r = real.Run(Ctx(), argv);
  EXPECT_TRUE(r.Ok()) << r.err;
  return std::string(TrimSpace(r.out));
}

class LoginTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Serve();
    AddUser("root", "correct horse");
  }
  std::vector<store::SqlRow> Audit() {
    return st->DB().Query("SELECT username,action,detail,src_ip FROM audit_log ORDER BY id");
  }
};

TEST_F(LoginTest, PasswordSignInSetsTheCookieAndAudits) {
  auto r = Login("root", "correct horse");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"role\":\"admin\",\"username\":\"root\"}\n");
  const auto cookie = r.Header("Set-Cookie");
  EXPECT_EQ(cookie.rfind("brx_session=", 0), 0u);
  // Plain HTTP: no Secure, or the browser would drop the cookie.
  EXPECT_NE(cookie.find("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);

  auto me = As(CookieOf(r), "GET", "/api/me");
  EXPECT_EQ(me.body, "{\"role\":\"admin\",\"username\":\"root\",\"wan_2fa\":false}\n");

  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(store::AsText(rows[0][1]), "auth.login");
  EXPECT_EQ(store::AsText(rows[0][2]), "{\"role\":\"admin\",\"twofa\":false}");
  EXPECT_EQ(store::AsText(rows[0][3]), "127.0.0.1");
}

TEST_F(LoginTest, BadBodiesAreRefused) {
  for (std::string body : {"", "[]", "{\"username\":1}", "not json"}) {
    SCOPED_TRACE(body);
    auto r = Do("POST", "/api/login", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"bad request\"}\n");
  }
  // Over the login's small cap: refused before the handler sees it.
  EXPECT_EQ(Do("POST", "/api/login", std::string(20000, 'x')).status, 413);
}

TEST_F(LoginTest, FiveFailuresLockTheKeyForThatAddressOnly) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("root", "wrong").status, 401);
  auto locked = Login("root", "correct horse");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "{\"error\":\"locked out \xe2\x80\x94 too many attempts\"}\n");
  EXPECT_EQ(Login("root", "correct horse", "", "127.0.0.2").status, 200);
  // Only the five failures wrote rows; the refused attempt wrote none.
  EXPECT_EQ(Audit().size(), 6u);
}

// Each failure from an address of its own, so the per-address lock-out never trips: the
// account's back-off then holds every address that guessed, even with the right password,
// and says when to come back; the owner from an address that never failed signs in at once,
// and another account is held nowhere.
TEST_F(LoginTest, GuessesFromManyAddressesHoldOnlyThoseAddresses) {
  AddUser("ops", "other pw");
  for (int i = 0; i < auth::AccountThrottle::kFreeFailures; ++i)
    EXPECT_EQ(Login("root", "wrong", "", "127.0.0." + std::to_string(10 + i)).status, 401);
  auto held = Login("root", "correct horse", "", "127.0.0.10");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.body, "{\"error\":\"locked out \xe2\x80\x94 too many attempts\"}\n");
  // The first wait, counted from the last failure (a loaded machine may take seconds since).
  const auto after = held.Header("Retry-After");
  ASSERT_FALSE(after.empty());
  EXPECT_GE(std::stoi(after), 1);
  EXPECT_LE(std::stoi(after), 30);
  EXPECT_EQ(Login("ops", "other pw", "", "127.0.0.10").status, 200);
  EXPECT_EQ(Login("root", "correct horse", "", "127.0.0.200").status, 200);
}

// Every password check an address pays for counts against it, whatever the name: ten
// failures under ten names (nine accounts and one made-up name) spend its burst, and then
// even the right password waits; another address is heard. A success gives its unit back.
TEST_F(LoginTest, MadeUpNamesFromOneAddressSpendItsBudget) {
  constexpr int kNames = auth::AddressBudget::kBurst - 1;
  const auto name = [](int i) { return "user" + std::to_string(i); };
  for (int i = 0; i < kNames; ++i) AddUser(name(i), "pw of " + name(i));

  const std::string guesser = "127.0.0.30";
  auto& addresses = srv->Area<AuthArea>().Addresses();
  // A made-up name is a failure like a wrong password: the address queues behind.
  EXPECT_EQ(Login("nobody-at-all", "wrong", "", guesser).status, 401);
  EXPECT_EQ(addresses.StandingOf(guesser), auth::AddressBudget::Standing::Failed);
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(Login(name(i), "wrong", "", guesser).status, 401);
  auto spent = Login("root", "correct horse", "", guesser);
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.body, "{\"error\":\"locked out \xe2\x80\x94 too many attempts\"}\n");
  const auto after = spent.Header("Retry-After");
  ASSERT_FALSE(after.empty());
  EXPECT_GE(std::stoi(after), 1);
  EXPECT_LE(std::stoi(after), 30);
  EXPECT_EQ(Login("root", "correct horse", "", "127.0.0.31").status, 200);

  const std::string owner = "127.0.0.32";
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(Login(name(i), "wrong", "", owner).status, 401);
  EXPECT_EQ(Login("root", "correct horse", "", owner).status, 200);
  EXPECT_EQ(Login(name(0), "wrong", "", owner).status, 401);
  EXPECT_EQ(Login(name(1), "wrong", "", owner).status, 429);
}

// The owner signed in from the address a guesser shares (a NAT, a proxy): the guesses lock
// the user at that address out and spend its budget, but the browser that signed in is the
// user's device and is let in; a browser without it, or with another user's, is held like
// the address. The device is held back by its own failures alone, and a success clears
// only its own: the address stays held.
TEST_F(LoginTest, AKnownDeviceSignsInWhileItsOwnAddressGuesses) {
  AddUser("ops", "ops pw");
  const std::string shared = "127.0.0.70";
  const auto first = Login("root", "correct horse", "", shared);
  ASSERT_EQ(first.status, 200);
  const auto device = DeviceCookieOf(first);
  ASSERT_FALSE(device.empty());
  const auto opsDevice = DeviceCookieOf(Login("ops", "ops pw", "", "127.0.0.71"));
  ASSERT_FALSE(opsDevice.empty());
  for (const auto& h : first.All("Set-Cookie")) {
    if (h.rfind("brx_device=", 0) != 0) continue;
    EXPECT_NE(h.find("; Path=/api/login; Max-Age=15552000; HttpOnly; SameSite=Strict"), std::string::npos) << h;
  }

  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("root", "wrong", "", shared).status, 401);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("made-up-" + std::to_string(i), "wrong", "", shared).status, 401);
  EXPECT_EQ(Login("root", "correct horse", "", shared).status, 429);
  EXPECT_EQ(LoginWith(opsDevice, "root", "correct horse", shared).status, 429);
  EXPECT_EQ(LoginWith("brx_device=forged", "root", "correct horse", shared).status, 429);
  auto in = LoginWith(device, "root", "correct horse", shared);
  EXPECT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(Login("root", "correct horse", "", shared).status, 429);

  // Its own failures: five lock the device out, and say when to come back.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LoginWith(device, "root", "wrong", shared).status, 401);
  auto locked = LoginWith(device, "root", "correct horse", shared);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "{\"error\":\"locked out \xe2\x80\x94 too many attempts\"}\n");
  EXPECT_FALSE(locked.Header("Retry-After").empty());
  // Nobody else pays for them: a new browser at a clean address signs in.
  EXPECT_EQ(Login("root", "correct horse", "", "127.0.0.72").status, 200);
}

TEST_F(LoginTest, TheAddressLockOutSaysWhenToComeBack) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Login("root", "wrong").status, 401);
  auto locked = Login("root", "correct horse");
  EXPECT_EQ(locked.status, 429);
  const auto after = locked.Header("Retry-After");
  ASSERT_FALSE(after.empty());
  EXPECT_GT(std::stoi(after), 0);
  EXPECT_LE(std::stoi(after), 300);
}

// Each sign-in is a session of its own: signing out one leaves the other signed in.
TEST_F(LoginTest, TwoSignInsInOneSecondAreTwoSessions) {
  auto a = Login("root", "correct horse");
  auto b = Login("root", "correct horse");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(b.status, 200);
  ASSERT_NE(CookieOf(a), CookieOf(b));
  EXPECT_EQ(As(CookieOf(a), "POST", "/api/logout").status, 200);
  EXPECT_EQ(As(CookieOf(a), "GET", "/api/me").status, 401);
  EXPECT_EQ(As(CookieOf(b), "GET", "/api/me").status, 200);
}

TEST_F(LoginTest, UnknownUsersFailAlikeAndTheirNameIsCleanedForTheAudit) {
  auto r = Login("ghost\r\n2026 auth.login root\x1b[31m" + std::string(200, 'a'), "x");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"invalid credentials\"}\n");
  auto rows = Audit();
  ASSERT_EQ(rows.size(), 1u);
  const auto name = store::AsText(rows[0][0]);
  EXPECT_EQ(name.rfind("ghost2026 auth.login root[31maaa", 0), 0u) << name;
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(store::AsText(rows[0][1]), "auth.login_failed");
  EXPECT_EQ(store::AsText(rows[0][2]), "null");
}

TEST_F(LoginTest, SecondFactorWithOathtoolCodesUsedOnce) {
  AddUser("ops", "pw", "admin", kSecret, 1);
  EXPECT_EQ(Login("ops", "pw").body, "{\"error\":\"invalid 2FA code\"}\n");
  const auto code = Oathtool(kSecret);
  auto ok = Login("ops", "pw", code);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The same code again, inside its window: refused.
  EXPECT_EQ(Login("ops", "pw", code).status, 401);
  // And still refused by a server started afresh over the same database.
  http->Shutdown(std::chrono::milliseconds(0));
  srv = std::make_unique<Server>(*st, *app);
  Serve();
  EXPECT_EQ(Login("ops", "pw", code).status, 401);
  auto rows = st->DB().Query("SELECT detail FROM audit_log WHERE action='auth.login'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(store::AsText(rows[0][0]), "{\"role\":\"admin\",\"twofa\":true}");
}

TEST_F(LoginTest, TheWanListenerForcesASecondFactorForEveryone) {
  st->DB().Exec("UPDATE mgmt_listener SET enabled=1 WHERE iface='wan'");
  auto r = Login("root", "correct horse");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body,
            "{\"error\":\"2FA required but not configured \xe2\x80\x94 set up TOTP on the LAN interface first\"}\n");
  // A secret set up but not yet enabled is the one checked.
  AddUser("ops", "pw", "admin", kSecret, 0);
  EXPECT_EQ(Login("ops", "pw", Oathtool(kSecret)).status, 200);
}

TEST_F(LoginTest, AnUnreadablePolicyRefusesTheLoginInsteadOfSkippingTheSecondFactor) {
  st->DB().Exec("ALTER TABLE mgmt_listener RENAME TO mgmt_listener_gone");
  auto r = Login("root", "correct horse");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.Header("Set-Cookie").empty());
}

TEST_F(LoginTest, ADeletedOrRecreatedUsersOldCookieIsRefused) {
  const auto cookie = SignIn("root", "correct horse");
  EXPECT_EQ(As(cookie, "GET", "/api/me").status, 200);
  st->DB().Exec("DELETE FROM admin_user WHERE username='root'");
  EXPECT_EQ(As(cookie, "GET", "/api/me").status, 401);
  AddUser("root", "correct horse");
  EXPECT_EQ(As(cookie, "GET", "/api/me").status, 401);
  // A fresh login straight away works.
  EXPECT_EQ(As(SignIn("root", "correct horse"), "GET", "/api/me").status, 200);
}

TEST_F(LoginTest, ADemotedUserLosesTheAdminRoleAtOnce) {
  const auto cookie = SignIn("root", "correct horse");
  st->DB().Exec("UPDATE admin_user SET role='readonly' WHERE username='root'");
  EXPECT_EQ(As(cookie, "POST", "/api/apply").status, 403);
  EXPECT_EQ(ParseJSON(As(cookie, "GET", "/api/me").body)["role"], "readonly");
}

TEST_F(LoginTest, APasswordChangeEndsEverySessionOfThatUser) {
  AddUser("other", "pw");
  const auto a = SignIn("root", "correct horse"), b = SignIn("root", "correct horse"), o = SignIn("other", "pw");
  st->DB().Exec("UPDATE admin_user SET pw_hash=(SELECT pw_hash FROM admin_user WHERE username='other') WHERE username='root'");
  EXPECT_EQ(As(a, "GET", "/api/me").status, 401);
  EXPECT_EQ(As(b, "GET", "/api/me").status, 401);
  EXPECT_EQ(As(o, "GET", "/api/me").status, 200);
  EXPECT_EQ(As(SignIn("root", "pw"), "GET", "/api/me").status, 200);
}

TEST_F(LoginTest, LogoutRevokesThatTokenAcrossRestarts) {
  // Another user's session: two logins of one user within one second carry the same token.
  AddUser("other", "pw");
  const auto kept = SignIn("other", "pw");
  const auto ended = SignIn("root", "correct horse");
  auto out = As(ended, "POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_NE(out.Header("Set-Cookie").find("brx_session=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(As(ended, "GET", "/api/me").status, 401);
  EXPECT_EQ(As(kept, "GET", "/api/me").status, 200);
  http->Shutdown(std::chrono::milliseconds(0));
  srv = std::make_unique<Server>(*st, *app);
  Serve();
  EXPECT_EQ(As(ended, "GET", "/api/me").status, 401);
  EXPECT_EQ(As(kept, "GET", "/api/me").status, 200);
  // Without a cookie a logout still answers.
  EXPECT_EQ(Do("POST", "/api/logout").status, 200);
}

TEST_F(LoginTest, TheFirstOfTwoSessionCookiesCounts) {
  const auto cookie = SignIn("root", "correct horse");
  EXPECT_EQ(Do("GET", "/api/me", "", {{"Cookie", "a=b; " + cookie + "; brx_session=junk"}}).status, 200);
  EXPECT_EQ(Do("GET", "/api/me", "", {{"Cookie", "brx_session=junk; " + cookie}}).status, 401);
}

TEST_F(LoginTest, SessionKeyFileIsKeptOrReplaced) {
  const std::string dir = tmp.File("keys");
  fs::MakeDirs(dir, 0700);
  fs::WriteFileAtomic(dir + "/session.key", std::string(40, 'k'), 0600);
  EXPECT_EQ(loadOrCreateSessionKey(dir), std::string(32, 'k'));
  fs::WriteFileAtomic(dir + "/session.key", std::string(31, 'k'), 0600);
  const auto fresh = loadOrCreateSessionKey(dir);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_NE(fresh, std::string(32, 'k'));
  EXPECT_EQ(*fs::ReadFile(dir + "/session.key"), fresh);

  // A key another install left world-readable is kept and made owner-only.
  fs::WriteFileAtomic(dir + "/session.key", std::string(32, 'o'), 0644);
  EXPECT_EQ(loadOrCreateSessionKey(dir), std::string(32, 'o'));
  struct stat sb;
  ASSERT_EQ(::stat((dir + "/session.key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

class TLSLoginTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    const auto data = tmp.File("data");
    auth::EnsureSelfSignedCert(data);
    const auto p = auth::TLSPaths(data);
    Serve(mgmt::LoadTLS(p.cert, p.key));
    AddUser("root", "correct horse");
  }
};

TEST_F(TLSLoginTest, TheCookieIsSecureOverTLS) {
  auto r = Login("root", "correct horse");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.Header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(As(CookieOf(r), "GET", "/api/me").status, 200);
}

}  // namespace
}  // namespace brx::api::testing
