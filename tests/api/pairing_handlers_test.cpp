// The pairing endpoints over real HTTP, with a stand-in coordinator that records what the
// handlers pass it: replies, the audit rows they write and the ones they must not.
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "fixture.h"

namespace brx::api::testing {
namespace {

// Records each Connect as "host|code" under mu. A non-empty fail makes every method throw with
// fail as its message: Connect throws with ErrorKind::BadInput, which the tests see as 400, while
// OpenWindow and Status throw without a kind and are seen as 500.
class FakePairing : public PairingService {
 public:
  // The call is recorded before any throw, so a failed pairing still shows exactly what the
  // handler passed.
  Joined Connect(const Ctx&, const std::string& host, const std::string& code) override {
    std::lock_guard l(mu);
    hosts.push_back(host + "|" + code);
    if (!fail.empty()) throw Error(fail, ErrorKind::BadInput);
    return {"site-203-0-113-10", "0123 4567 89AB CDEF 0123 4567 89AB CDEF"};
  }
  // The three values come back in the reply as code, fingerprint_hint and expires_utc, in that
  // order.
  Window OpenWindow(const Ctx&) override {
    if (!fail.empty()) throw Error(fail);
    return {"ABCDEFGHJK", "pubkeyhi", "2026-12-16T02:05:00Z"};
  }
  Json Status(const Ctx&) override {
    if (!fail.empty()) throw Error(fail);
    return Json{{"window_open", false}};
  }
  std::mutex mu;
  std::vector<std::string> hosts;
  std::string fail;
};

// Signs in an admin with no pairing service set, so the NotWired test sees the unwired replies
// until Wire installs the fake.
class PairingHandlers : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    AddUser("admin", "correct horse");
    Serve();
    cookie = SignIn("admin", "correct horse");
  }
  void Wire() {
    fake = std::make_shared<FakePairing>();
    hooks.Pairing.Service = fake;
    // Rewire is needed for the served handlers to see the new hook; setting the hook alone changes
    // nothing.
    Rewire();
  }
  std::string Audit() {
    // Joins only vpn.* rows in id order as "action detail" lines, with a NULL detail read as
    // empty, so "" means no pairing row was written.
    std::string out;
    for (const auto& r : st->DB().Query("SELECT action, COALESCE(detail,'') FROM audit_log WHERE action LIKE 'vpn.%' "
                                        "ORDER BY id"))
      out += store::AsText(r[0]) + " " + store::AsText(r[1]) + "\n";
    return out;
  }
  std::string cookie;
  std::shared_ptr<FakePairing> fake;
};

TEST_F(PairingHandlers, NotWired) {
  auto open = As(cookie, "POST", "/api/vpn/pairing/open");
  EXPECT_EQ(open.status, 503);
  EXPECT_EQ(ParseJSON(open.body), Json({{"error", "pairing not wired"}}));
  EXPECT_EQ(As(cookie, "POST", "/api/vpn/pairing/connect", R"({"host":"h","code":"c"})").status, 503);
  auto status = As(cookie, "GET", "/api/vpn/pairing/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(ParseJSON(status.body), Json({{"pairing", "not wired"}}));
}

TEST_F(PairingHandlers, OpenShowsTheCodeOnceAndAuditsOnlyTheExpiry) {
  Wire();
  auto r = As(cookie, "POST", "/api/vpn/pairing/open");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply carries the code, but the audit row checked below holds only the expiry.
  EXPECT_EQ(r.body, R"({"code":"ABCDEFGHJK","fingerprint_hint":"pubkeyhi","expires_utc":"2026-12-16T02:05:00Z"})" "\n");
  EXPECT_EQ(Audit(), "vpn.pairing_open {\"expires\":\"2026-12-16T02:05:00Z\"}\n");
  fake->fail = "pairing listen: listen tcp :51821: address already in use";
  r = As(cookie, "POST", "/api/vpn/pairing/open");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ParseJSON(r.body)["error"], fake->fail);
}

TEST_F(PairingHandlers, ConnectPassesHostAndCodeAsSentAndAuditsWithoutTheCode) {
  Wire();
  // The extra member "x" is ignored, and the code's mixed case reaches the service unchanged.
  auto r = As(cookie, "POST", "/api/vpn/pairing/connect", R"({"host":"203.0.113.10","code":"abcDEF2345","x":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"peer":"site-203-0-113-10","fingerprint":"0123 4567 89AB CDEF 0123 4567 89AB CDEF"})" "\n");
  EXPECT_EQ(fake->hosts, std::vector<std::string>{"203.0.113.10|abcDEF2345"});
  EXPECT_EQ(Audit(), "vpn.pairing_connect {\"host\":\"203.0.113.10\",\"peer\":\"site-203-0-113-10\"}\n");
}

TEST_F(PairingHandlers, BadBodiesAndFailedPairingsWriteNoAudit) {
  Wire();
  // The bodies are empty, not JSON, not an object, or hold a member of the wrong type; each is
  // refused with 400 before the service is called.
  for (const char* body : {"", "not json", "[1]", R"({"host":5,"code":"x"})", R"({"host":"h","code":["x"]})"}) {
    auto r = As(cookie, "POST", "/api/vpn/pairing/connect", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(ParseJSON(r.body), Json({{"error", "bad request"}})) << body;
  }
  EXPECT_TRUE(fake->hosts.empty());
  fake->fail = "pairing failed (wrong code or closed window): EOF";
  // The missing "code" reaches the service as an empty string, and the fake's BadInput failure
  // comes back as 400 with its message.
  auto r = As(cookie, "POST", "/api/vpn/pairing/connect", R"({"host":"203.0.113.10"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ParseJSON(r.body)["error"], fake->fail);
  EXPECT_EQ(fake->hosts, std::vector<std::string>{"203.0.113.10|"}) << "a missing member is empty";
  EXPECT_EQ(Audit(), "");
  // Status fails with the same message but answers 500, since that throw carries no BadInput kind.
  auto s = As(cookie, "GET", "/api/vpn/pairing/status");
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(ParseJSON(s.body)["error"], fake->fail);
}

}  // namespace
}  // namespace brx::api::testing
