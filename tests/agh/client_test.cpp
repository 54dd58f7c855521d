/*
 * Tests the control client against a fake HTTP server that demands the account's Basic
 * authentication. SetUp installs one route for each kind of reply: a fixed answer, an echo of the
 * query, an echo of method, content type and body, an error status, an empty 204, a redirect, an
 * oversized body and a slow reply. Each test checks how Client reports one of them. stopping_ lets
 * the slow handler end early, so TearDown and StopFake need not wait out its two seconds.
 */
#include "agh/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/error.h"
#include "support/fake_agh.h"

using namespace std::chrono_literals;

namespace brx::agh {
namespace {

const ControlCredential kCred{"brx", "Zm8wCbVdMFKfA9JgnJ6tHVQsn10oAA", ""};

// The shared AdGuard Home fake (every route wants the account's Basic authentication) with
// the routes that show how the client treats each kind of reply.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.Answer("GET", "/control/status", 200, R"({"protection_enabled":true})");
    fake_.On("GET", "/control/querylog", [](const brx::testing::Request& req, brx::testing::Response& res) {
      // Echoing the decoded limit and search shows the query string reached the server as written,
      // with %20 decoded to a space.
      res.set_content(req.get_param_value("limit") + "|" + req.get_param_value("search"), "text/plain");
    });
    auto echo = [](const brx::testing::Request& req, brx::testing::Response& res) {
      // Echoes method, Content-Type and body, so the tests can see JSON bodies go out as
      // application/json.
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    };
    fake_.On("POST", "/control/filtering/set_rules", echo);
    fake_.On("PUT", "/control/blocked_services/update", echo);
    fake_.On("POST", "/control/protection", [](const brx::testing::Request&, brx::testing::Response& res) {
      res.status = 400;
      res.set_content("bad duration", "text/plain");
    });
    fake_.On("POST", "/control/parental/enable",
             [](const brx::testing::Request&, brx::testing::Response& res) { res.status = 204; });
    fake_.On("GET", "/control/moved",
             [](const brx::testing::Request&, brx::testing::Response& res) { res.set_redirect("/login.html"); });
    fake_.On("GET", "/control/huge", [](const brx::testing::Request&, brx::testing::Response& res) {
      // 4096 bytes over the cap, so the reply must come back cut to exactly kMaxReplyBytes.
      res.set_content(std::string(kMaxReplyBytes + 4096, 'z'), "application/json");
    });
    fake_.On("GET", "/control/slow", [this](const brx::testing::Request&, brx::testing::Response& res) {
      // Sleeps at most 100 × 20 ms = 2 s and stops sooner once stopping_ is set.
      for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(20ms);
      res.set_content("late", "text/plain");
    });
  }
  // Sets stopping_ before fake_ is destroyed, so a slow handler still running returns quickly.
  void TearDown() override { stopping_ = true; }

  Client Make(ControlCredential c = kCred) { return Client(std::move(c), fake_.Base()); }
  void StopFake() {
    stopping_ = true;
    fake_.Stop();
  }

  // Declared before fake_, so it is destroyed after it and outlives the handlers that read it.
  std::atomic<bool> stopping_{false};
  testing::FakeAGH fake_{kCred.user, kCred.password};
};

TEST_F(ClientTest, SendsTheCredentialAndJSON) {
  Client c = Make();
  Reply r = c.Get(Ctx(), "/control/status", 2s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"protection_enabled":true})");

  // The encoded query goes through in the path: limit 300 and search "ads x" come back.
  EXPECT_EQ(c.Get(Ctx(), "/control/querylog?limit=300&search=ads%20x", 2s).body, "300|ads x");
  EXPECT_EQ(c.Post(Ctx(), "/control/filtering/set_rules", R"({"rules":[]})", 20s).body,
            R"(POST application/json {"rules":[]})");
  EXPECT_EQ(c.Put(Ctx(), "/control/blocked_services/update", R"({"ids":[]})", 20s).body,
            R"(PUT application/json {"ids":[]})");

  // A 400 reply is returned with its status line and body rather than thrown.
  Reply bad = c.Post(Ctx(), "/control/protection", R"({"enabled":false})", 15s);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.status_line, "400 Bad Request");
  EXPECT_EQ(bad.body, "bad duration");

  // A 204 keeps its status and an empty body.
  Reply empty = c.Post(Ctx(), "/control/parental/enable", "null", 20s);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
}

TEST_F(ClientTest, WrongOrMissingCredentialIsRefused) {
  EXPECT_EQ(Make(ControlCredential{"brx", "wrong", ""}).Get(Ctx(), "/control/status", 2s).status, 401);
  // An empty credential is also refused, so the fake never serves unauthenticated calls.
  EXPECT_EQ(Make(ControlCredential{}).Get(Ctx(), "/control/status", 2s).status, 401);
}

TEST_F(ClientTest, RedirectsAreReportedNotFollowed) {
  Reply r = Make().Get(Ctx(), "/control/moved", 2s);
  // The 302 itself is returned, not the page it points to.
  EXPECT_EQ(r.status, 302);
}

TEST_F(ClientTest, RepliesAreCut) {
  Reply r = Make().Get(Ctx(), "/control/huge", 10s);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.body.size(), kMaxReplyBytes);
}

TEST_F(ClientTest, TimeoutsTransportErrorsAndBadPaths) {
  Client c = Make();
  // 200 ms against a handler that sleeps up to 2 s must throw.
  EXPECT_THROW(c.Get(Ctx(), "/control/slow", 200ms), Error);
  // No leading slash, a CR LF that would start a new header, and a raw space must each be refused.
  for (const char* bad : {"control/status", "/control/status\r\nX-A: b", "/a b"})
    EXPECT_THROW(c.Get(Ctx(), bad, 2s), Error) << bad;

  // With the server gone the call fails; the message must name method, base and path and must not
  // contain the password.
  StopFake();
  try {
    c.Get(Ctx(), "/control/status", 2s);
    FAIL() << "stopped server answered";
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("GET " + fake_.Base() + "/control/status: "), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kCred.password), std::string::npos) << "the secret leaked into " << msg;
  }
}

}  // namespace
}  // namespace brx::agh
