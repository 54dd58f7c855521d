#include "agh/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <thread>

#include "common/error.h"
#include "support/loopback_server.h"

using namespace std::chrono_literals;

namespace brx::agh {
namespace {

std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  out.resize(size_t(n));
  return out;
}

const ControlCredential kCred{"brx", "Zm9vYmFyLXNlY3JldC1wYXNzd29yZA", ""};

// AdGuard Home's control API as far as the client sees it: every route wants the account's
// Basic authentication and refuses the request without it.
class FakeAGH : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& h = srv_.Http();
    h.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("Authorization") != "Basic " + Base64(kCred.user + ":" + kCred.password)) {
        res.status = 401;
        res.set_content("Unauthorized", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    h.Get("/control/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"protection_enabled":true})", "application/json");
    });
    h.Get("/control/querylog", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_param_value("limit") + "|" + req.get_param_value("search"), "text/plain");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.get_header_value("Content-Type") + " " + req.body, "text/plain");
    };
    h.Post("/control/filtering/set_rules", echo);
    h.Put("/control/blocked_services/update", echo);
    h.Post("/control/protection", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content("bad duration", "text/plain");
    });
    h.Post("/control/parental/enable", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    h.Get("/control/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/login.html"); });
    h.Get("/control/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxReplyBytes + 4096, 'z'), "application/json");
    });
    h.Get("/control/slow", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 100 && !srv_.Stopping(); ++i) std::this_thread::sleep_for(20ms);
      res.set_content("late", "text/plain");
    });
    srv_.Start();
  }

  Client Make(ControlCredential c = kCred) { return Client(std::move(c), srv_.Base()); }

  testing::LoopbackServer srv_;
};

TEST_F(FakeAGH, SendsTheCredentialAndJSON) {
  Client c = Make();
  Reply r = c.Get(Ctx(), "/control/status", 2s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"protection_enabled":true})");

  EXPECT_EQ(c.Get(Ctx(), "/control/querylog?limit=300&search=ads%20x", 2s).body, "300|ads x");
  EXPECT_EQ(c.Post(Ctx(), "/control/filtering/set_rules", R"({"rules":[]})", 20s).body,
            R"(POST application/json {"rules":[]})");
  EXPECT_EQ(c.Put(Ctx(), "/control/blocked_services/update", R"({"ids":[]})", 20s).body,
            R"(PUT application/json {"ids":[]})");

  Reply bad = c.Post(Ctx(), "/control/protection", R"({"enabled":false})", 15s);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.status_line, "400 Bad Request");
  EXPECT_EQ(bad.body, "bad duration");

  Reply empty = c.Post(Ctx(), "/control/parental/enable", "null", 20s);
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
}

TEST_F(FakeAGH, WrongOrMissingCredentialIsRefused) {
  EXPECT_EQ(Make(ControlCredential{"brx", "wrong", ""}).Get(Ctx(), "/control/status", 2s).status, 401);
  EXPECT_EQ(Make(ControlCredential{}).Get(Ctx(), "/control/status", 2s).status, 401);
}

TEST_F(FakeAGH, RedirectsAreReportedNotFollowed) {
  Reply r = Make().Get(Ctx(), "/control/moved", 2s);
  EXPECT_EQ(r.status, 302);
}

TEST_F(FakeAGH, RepliesAreCut) {
  Reply r = Make().Get(Ctx(), "/control/huge", 10s);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.body.size(), kMaxReplyBytes);
}

TEST_F(FakeAGH, TimeoutsTransportErrorsAndBadPaths) {
  Client c = Make();
  EXPECT_THROW(c.Get(Ctx(), "/control/slow", 200ms), Error);
  for (const char* bad : {"control/status", "/control/status\r\nX-A: b", "/a b"})
    EXPECT_THROW(c.Get(Ctx(), bad, 2s), Error) << bad;

  srv_.Stop();
  try {
    c.Get(Ctx(), "/control/status", 2s);
    FAIL() << "stopped server answered";
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("GET " + srv_.Base() + "/control/status: "), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kCred.password), std::string::npos) << "the secret leaked into " << msg;
  }
}

}  // namespace
}  // namespace brx::agh
