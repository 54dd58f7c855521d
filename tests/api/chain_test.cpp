// The chain in front of the handlers over a real server: the body limit decided from the
// header and the session cookie before a body is read, and the cross-site check of changes.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "fixture.h"

namespace brx::api::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ChainTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    ServeSignedIn();
  }
  // Sends head and then up to body bytes of a body, without waiting for the server to take
  // them all, and returns the reply's status line and body as far as they came within 10 s.
  std::string Raw(const std::string& head, const std::string& body) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), http->Port()});
    ::timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head), ec);
    asio::write(s, asio::buffer(body), ec);  // may fail once the server has answered and closed
    std::string got;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    auto line = got.substr(0, got.find("\r\n"));
    auto sep = got.find("\r\n\r\n");
    return sep == std::string::npos ? line : line + " " + got.substr(sep + 4);
  }
  std::string ProductName() { return st->GetMeta("product_name").value_or(""); }

  asio::io_context io;
};

// A client without a session cannot make the server hold a large body: the limit of the
// public routes applies until the cookie is signed and current, the 401 comes before the body.
TEST_F(ChainTest, ABodyBeforeSignInGetsTheLoginsLimit) {
  const std::string mib63 = std::to_string(63 * 1024 * 1024);
  const std::string part(64 * 1024, 'x');
  std::string chunks;
  for (int i = 0; i < 4; ++i) chunks += "4000\r\n" + std::string(0x4000, 'y') + "\r\n";
  const std::string expired = "brx_session=" + srv->Signer().Mint({"root", "admin", 1});
  struct Case {
    std::string name, head, body, want;
  };
  const std::vector<Case> cases = {
      {"import, no cookie", "POST /api/backup/import HTTP/1.1\r\nHost: a\r\nContent-Length: " + mib63 + "\r\n\r\n", part,
       "HTTP/1.1 401 Unauthorized {\"error\":\"authentication required\"}\n"},
      {"import, no cookie, chunked", "POST /api/backup/import HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", chunks,
       "HTTP/1.1 401 Unauthorized {\"error\":\"authentication required\"}\n"},
      {"import, forged cookie", "POST /api/backup/import HTTP/1.1\r\nHost: a\r\nCookie: brx_session=eA.eA\r\nContent-Length: " + mib63 + "\r\n\r\n",
       part, "HTTP/1.1 401 Unauthorized {\"error\":\"authentication required\"}\n"},
      {"import, expired cookie", "POST /api/backup/import HTTP/1.1\r\nHost: a\r\nCookie: " + expired + "\r\nContent-Length: " + mib63 + "\r\n\r\n",
       part, "HTTP/1.1 401 Unauthorized {\"error\":\"authentication required\"}\n"},
      {"import, signed in, over the route's limit",
       "POST /api/backup/import HTTP/1.1\r\nHost: a\r\nCookie: " + admin + "\r\nContent-Length: " + std::to_string(65 * 1024 * 1024) + "\r\n\r\n",
       part, "HTTP/1.1 413 Payload Too Large {\"error\":\"request body too large\"}\n"},
      {"a public route", "GET /api/health HTTP/1.1\r\nHost: a\r\nContent-Length: 65536\r\n\r\n", part,
       "HTTP/1.1 413 Payload Too Large {\"error\":\"request body too large\"}\n"},
      {"no route", "POST /anything HTTP/1.1\r\nHost: a\r\nContent-Length: 65536\r\n\r\n", part,
       "HTTP/1.1 413 Payload Too Large {\"error\":\"request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Raw(c.head, c.body), c.want);
  }
  // Signed in, a body over the login's limit reaches the handler (which finds it no backup).
  auto r = Do("POST", "/api/backup/import", "{\"x\":\"" + std::string(100 * 1024, 'z') + "\"}", {{"Cookie", admin}});
  EXPECT_NE(r.status, 401);
  EXPECT_NE(r.status, 413);
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
}

// A change from a page of another site is refused, whatever the cookie; the console's own
// pages and tools that name no page pass.
TEST_F(ChainTest, ChangesFromAnotherSiteAreRefused) {
  const std::string port = std::to_string(http->Port());
  const std::string self = "http://127.0.0.1:" + port;
  const std::string json = R"({"product_name":"Changed"})";
  const std::string refusedOrigin = "{\"error\":\"cross-site request refused: Origin is not this console's address\"}\n";
  const std::string refusedReferer = "{\"error\":\"cross-site request refused: Referer is not this console's address\"}\n";
  const std::string refusedType = "{\"error\":\"request body must be sent as application/json\"}\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string refusal;  // "": the change is made
  };
  const std::vector<Case> cases = {
      {"another origin", {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, json, refusedOrigin},
      {"another origin, text/plain", {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, json, refusedOrigin},
      {"an opaque origin", {{"Origin", "null"}, {"Content-Type", "application/json"}}, json, refusedOrigin},
      {"https for a plain listener", {{"Origin", "https://127.0.0.1:" + port}, {"Host", "127.0.0.1:" + port}}, json, refusedOrigin},
      {"another port", {{"Origin", "http://127.0.0.1:1"}, {"Host", "127.0.0.1:" + port}}, json, refusedOrigin},
      {"another host", {{"Origin", "http://192.0.2.1:" + port}, {"Host", "127.0.0.1:" + port}}, json, refusedOrigin},
      {"no Host to compare", {{"Origin", self}, {"Host", ""}}, json, refusedOrigin},
      {"a referer of another site", {{"Referer", "https://evil.example/" + port}, {"Host", "127.0.0.1:" + port}}, json, refusedReferer},
      {"the origin decides over the referer", {{"Origin", "https://evil.example"}, {"Referer", self + "/"}, {"Host", "127.0.0.1:" + port}}, json, refusedOrigin},
      {"a form", {{"Content-Type", "application/x-www-form-urlencoded"}}, "product_name=Changed", refusedType},
      {"multipart", {{"Content-Type", "multipart/form-data; boundary=b"}}, "--b\r\n\r\nx\r\n--b--\r\n", refusedType},
      {"text/plain", {{"Content-Type", "text/plain"}}, json, refusedType},
      {"no type", {{"Content-Type", ""}}, json, refusedType},
      {"json with the origin of this listener", {{"Origin", self}, {"Host", "127.0.0.1:" + port}}, json, ""},
      {"json with this listener in the Host's own case", {{"Origin", "HTTP://LocalHost:" + port}, {"Host", "localhost:" + port}}, json, ""},
      {"a referer of this listener", {{"Referer", self + "/settings?x=1"}, {"Host", "127.0.0.1:" + port}}, json, ""},
      {"default port on both sides", {{"Origin", "http://127.0.0.1"}, {"Host", "127.0.0.1"}}, json, ""},
      {"json with parameters", {{"Content-Type", "Application/JSON; charset=utf-8"}}, json, ""},
      {"curl: neither header", {}, json, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    st->SetMeta("product_name", "Before");
    auto headers = c.headers;
    headers["Cookie"] = admin;
    if (!headers.count("Content-Type")) headers["Content-Type"] = "application/json";
    if (headers["Content-Type"].empty()) headers.erase("Content-Type");
    HttpCall call;
    call.method = "PUT";
    call.target = "/api/settings/branding";
    call.body = c.body;
    call.headers = headers;
    auto r = brx::testing::Fetch(http->Port(), call);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(ProductName(), "Changed");
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, c.refusal);
      EXPECT_EQ(ProductName(), "Before");
    }
  }
}

TEST_F(ChainTest, EveryKindOfChangeIsChecked) {
  const std::map<std::string, std::string> evil = {{"Origin", "https://evil.example"}};
  struct Case {
    std::string method, target, body;
  };
  // The login too: a page of another site must not sign the browser in to its own account.
  const std::vector<Case> cases = {
      {"POST", "/api/login", R"({"username":"root","password":"root-pw"})"},
      {"POST", "/api/portforwards", "{}"},
      {"PUT", "/api/portforwards/1", "{}"},
      {"DELETE", "/api/users/root", ""},
      {"POST", "/api/logout", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto headers = evil;
    headers["Cookie"] = admin;
    auto r = Do(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.Header("Set-Cookie"), "");
  }
  EXPECT_EQ(As(admin, "GET", "/api/me").status, 200);  // neither the logout nor the deletion happened
  // Reads are not changes: a page elsewhere cannot read the reply (no CORS headers are sent).
  EXPECT_EQ(Do("GET", "/api/me", "", {{"Cookie", admin}, {"Origin", "https://evil.example"}}).status, 200);
}

}  // namespace
}  // namespace brx::api::testing
