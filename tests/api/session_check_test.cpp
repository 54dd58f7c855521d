// The session re-check on every request, over loopback: a revocation committed by the server
// itself, by another connection or by another process is honoured on the very next request,
// also on readers that served many checks before it and while requests run side by side.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "api/sessions.h"
#include "auth/token.h"
#include "common/exec.h"
#include "fixture.h"

namespace brx::api::testing {
namespace {

class SessionCheck : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    Serve();
    AddUser("other", "pw");
  }
  // Many checks side by side, so the server keeps several readers warm.
  void Warm(const std::string& cookie) {
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 10; ++i) EXPECT_EQ(As(cookie, "GET", "/api/me").status, 200);
      });
    for (auto& t : ts) t.join();
  }
  // Runs sql in a separate sqlite3 process against the server's database file.
  void OtherProcess(const std::string& sql) {
    exec::RealRunner real;
    auto r = real.Run(Ctx(), {"sqlite3", "-bail", st->Path(), sql});
    ASSERT_TRUE(r.Ok()) << r.err;
  }
};

TEST_F(SessionCheck, RevocationsFromEveryWriterCountOnTheNextRequest) {
  struct Case {
    const char* name;
    std::function<void(const std::string& user, const std::string& cookie)> revoke;
  };
  const std::vector<Case> cases = {
      {"logout through the server",
       [this](const std::string&, const std::string& cookie) { EXPECT_EQ(As(cookie, "POST", "/api/logout").status, 200); }},
      {"password changed by another process",
       [this](const std::string& user, const std::string&) {
         OtherProcess("UPDATE admin_user SET pw_hash=pw_hash||'x' WHERE username='" + user + "'");
       }},
      {"account removed by another process",
       [this](const std::string& user, const std::string&) {
         OtherProcess("DELETE FROM admin_user WHERE username='" + user + "'");
       }},
      {"user revoked by another connection",
       [this](const std::string& user, const std::string&) {
         SQLite::Database other(st->Path(), SQLite::OPEN_READWRITE, 5000);
         SQLite::Statement q(other, "INSERT OR REPLACE INTO session_revocation(username,not_before) "
                                    "VALUES (?, CAST(strftime('%s','now') AS INTEGER) + 5)");
         q.bind(1, user);
         q.exec();
       }},
  };
  const auto kept = SignIn("other", "pw");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "user" + std::to_string(++n);
    AddUser(user, "pw-of-" + user);
    const auto cookie = SignIn(user, "pw-of-" + user);
    Warm(cookie);
    c.revoke(user, cookie);
    EXPECT_EQ(As(cookie, "GET", "/api/me").status, 401);
    // Every reader has it, not only the one that answered first.
    Warm(kept);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(As(cookie, "GET", "/api/me").status, 401);
  }
}

// The account's role and the WAN listener's flag as another process leaves them, on the very
// next request.
TEST_F(SessionCheck, RoleAndWANFlagFromAnotherProcessCountOnTheNextRequest) {
  const auto cookie = SignIn("other", "pw");
  Warm(cookie);
  EXPECT_EQ(As(cookie, "GET", "/api/me").body, "{\"role\":\"admin\",\"username\":\"other\",\"wan_2fa\":false}\n");
  OtherProcess("UPDATE admin_user SET role='readonly' WHERE username='other'");
  EXPECT_EQ(As(cookie, "GET", "/api/me").body, "{\"role\":\"readonly\",\"username\":\"other\",\"wan_2fa\":false}\n");
  OtherProcess("UPDATE mgmt_listener SET enabled=1 WHERE iface='wan'");
  EXPECT_EQ(As(cookie, "GET", "/api/me").body, "{\"role\":\"readonly\",\"username\":\"other\",\"wan_2fa\":true}\n");
  Warm(cookie);
  OtherProcess("UPDATE mgmt_listener SET enabled=0 WHERE iface='wan'");
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(As(cookie, "GET", "/api/me").body, "{\"role\":\"readonly\",\"username\":\"other\",\"wan_2fa\":false}\n");
}

// A change holds the store's lock in an open write transaction, and the one worker for GETs
// waits behind it on a table read: the session check and GET /api/me still answer.
TEST_F(SessionCheck, AnsweredWhileAChangeHoldsTheStoresLock) {
  http->Shutdown(std::chrono::milliseconds(0));
  mgmt::ServerOptions opts;
  opts.quickWorkers = 1;
  Serve(nullptr, opts);
  const auto cookie = SignIn("other", "pw");
  int waited = 0;
  std::thread behind;
  st->WithTx(Ctx(), [&](store::Tx& tx) {
    tx.Exec("UPDATE mgmt_listener SET rate_limit=rate_limit+1 WHERE iface='lan'");
    behind = std::thread([&] { waited = As(cookie, "GET", "/api/portforwards").status; });
    for (int i = 0; i < 20; ++i) {
      const auto r = As(cookie, "GET", "/api/me");
      ASSERT_EQ(r.status, 200) << r.body;
    }
  });
  behind.join();
  EXPECT_EQ(waited, 200);
}

// A token's signature is checked once and its answer kept between commits: a kept token still
// expires, and neither another key's signer nor an altered copy gets its answer.
TEST_F(SessionCheck, AKeptTokenStillExpiresAndAnswersOnlyItsOwnSigner) {
  SessionState sessions(*st);
  const auth::Signer signer(std::string(32, 'k')), other(std::string(32, 'o'));
  const int64_t now = 2000000000, expires = now + 60;
  const std::string token = signer.Mint({"other", "readonly", expires});
  for (int i = 0; i < 3; ++i) {
    auto ok = sessions.Check(signer, token, now);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->session, (auth::Session{"other", "admin", expires}));
  }
  EXPECT_FALSE(sessions.Check(other, token, now).has_value());
  std::string altered = token;
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sessions.Check(signer, altered, now).has_value());
  EXPECT_TRUE(sessions.Check(signer, token, expires).has_value());
  EXPECT_FALSE(sessions.Check(signer, token, expires + 1).has_value());
}

TEST_F(SessionCheck, FailsClosedWhenTheDatabaseCannotSay) {
  const auto cookie = SignIn("other", "pw");
  Warm(cookie);
  st->DB().Exec("DROP TABLE session_revoked");
  const auto r = As(cookie, "GET", "/api/me");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"session check failed\"}\n");
}

}  // namespace
}  // namespace brx::api::testing
