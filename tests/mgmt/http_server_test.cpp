#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

#include "auth/selfsigned.h"
#include "common/error.h"
#include "common/exec.h"
#include "mgmt/http_server.h"
#include "support/http_client.h"
#include "support/tempdir.h"

namespace brx::mgmt {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using brx::testing::Fetch;
using brx::testing::HttpCall;

// Answers with the body length it got; /slow waits until released.
class EchoHandler : public Handler {
 public:
  std::size_t BodyLimit(const RequestHeader&) const override { return 1024; }
  void Serve(const Ctx&, const Request& req, const Peer& peer, Response& res) override {
    if (Target(req) == "/slow") {
      inSlow = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.result(http::status::ok);
    res.body() = std::to_string(req.body().size()) + " " + peer.address;
  }
  std::atomic<bool> release{false};
  std::atomic<bool> inSlow{false};  // a /slow request is being handled
};

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    srv = std::make_unique<HttpServer>(o, handler);
    srv->Start();
  }
  void TearDown() override {
    handler->release = true;
    if (srv) srv->Shutdown(std::chrono::milliseconds(0));
  }
  // A raw connection from a given loopback address.
  std::unique_ptr<tcp::socket> Connect(const std::string& from = "127.0.0.1") {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind({asio::ip::make_address(from), 0});
    s->connect({asio::ip::make_address("127.0.0.1"), srv->Port()});
    return s;
  }
  // Reads until the peer closes or what was read holds want; false on timeout.
  static std::string ReadSome(tcp::socket& s, const std::string& want = "") {
    std::string got;
    char buf[4096];
    ::timeval tv{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (true) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (!want.empty() && got.find(want) != std::string::npos) break;
    }
    return got;
  }
  std::string Get(const std::string& from = "") {
    HttpCall c;
    c.target = "/";
    c.bindAddress = from;
    c.timeout = std::chrono::seconds(5);
    return Fetch(srv->Port(), c).body;
  }

  asio::io_context io;
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::unique_ptr<HttpServer> srv;
};

TEST_F(HttpServerTest, APostWithoutBodyOrLengthIsAnEmptyBody) {
  Start();
  auto s = Connect();
  asio::write(*s, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")));
  auto r = ReadSome(*s);
  EXPECT_NE(r.find("200 OK"), std::string::npos) << r;
  EXPECT_NE(r.find("0 127.0.0.1"), std::string::npos) << r;
}

TEST_F(HttpServerTest, AHugeBodyIsRefusedWithoutBeingRead) {
  Start();
  auto s = Connect();
  asio::write(*s, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 104857600\r\n\r\n")));
  asio::write(*s, asio::buffer(std::string(64 * 1024, 'x')));
  auto r = ReadSome(*s, "\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 413", 0), 0u) << r;

  // Chunked: no length up front, so the parser stops at the limit.
  auto c = Connect();
  asio::write(*c, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n")));
  std::string chunk = "800\r\n" + std::string(0x800, 'y') + "\r\n";
  asio::write(*c, asio::buffer(chunk));
  EXPECT_EQ(ReadSome(*c, "\r\n\r\n").rfind("HTTP/1.1 413", 0), 0u);
}

TEST_F(HttpServerTest, OneAddressGetsAtMostItsShareOfConnections) {
  ServerOptions o;
  o.maxConnsPerAddress = 8;
  Start(o);
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 8; ++i) held.push_back(Connect("127.0.0.3"));
  // Wait until the server counts all eight before the ninth arrives.
  for (int i = 0; i < 2000 && srv->OpenConnections() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(srv->OpenConnections(), 8u);
  auto ninth = Connect("127.0.0.3");
  EXPECT_EQ(ReadSome(*ninth), "");  // closed at once, nothing served
  EXPECT_NE(Get("127.0.0.4").find("127.0.0.4"), std::string::npos);
}

TEST_F(HttpServerTest, SlowHeadersAreCutOffAtTheirDeadline) {
  ServerOptions o;
  o.headerTimeout = std::chrono::milliseconds(200);
  Start(o);
  auto s = Connect();
  asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n")));
  // The server closes without an answer once the header deadline passes.
  EXPECT_EQ(ReadSome(*s), "");
}

TEST_F(HttpServerTest, HostileClientsDoNotDelayAFreshRequest) {
  Start();
  std::vector<std::unique_ptr<tcp::socket>> idle, slow;
  // 300 kept-alive connections that made one request and then say nothing.
  for (int i = 0; i < 300; ++i) {
    auto s = Connect("127.0.2." + std::to_string(1 + i / 30));
    asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
    ASSERT_NE(ReadSome(*s, "127.0.2.").find("200 OK"), std::string::npos);
    idle.push_back(std::move(s));
  }
  // 200 that started a header and never finish it.
  for (int i = 0; i < 200; ++i) {
    auto s = Connect("127.0.3." + std::to_string(1 + i / 30));
    asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\nX-Slow: ")));
    slow.push_back(std::move(s));
  }
  // A request that blocks a worker does not hold the I/O threads either.
  std::thread blocked([&] {
    HttpCall c;
    c.target = "/slow";
    c.method = "POST";
    Fetch(srv->Port(), c);
  });
  EXPECT_NE(Get("127.0.4.1").find("0 127.0.4.1"), std::string::npos);
  handler->release = true;
  blocked.join();
}

TEST_F(HttpServerTest, ShutdownLetsARunningRequestFinish) {
  Start();
  std::string body;
  std::thread t([&] {
    HttpCall c;
    c.target = "/slow";
    body = Fetch(srv->Port(), c).body;
  });
  // Shut down only once the request is inside its handler: an accepted connection whose
  // request was not read yet is closed by the shutdown, which is not what this tests.
  for (int i = 0; i < 12000 && !handler->inSlow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(handler->inSlow);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler->release = true;
  });
  srv->Shutdown(std::chrono::seconds(30));
  t.join();
  releaser.join();
  EXPECT_EQ(body, "0 127.0.0.1");
}

class TLSServerTest : public HttpServerTest {
 protected:
  void SetUp() override {
    auth::EnsureSelfSignedCert(tmp.path());
    auto p = auth::TLSPaths(tmp.path());
    ServerOptions o;
    o.tls = LoadTLS(p.cert, p.key);
    Start(o);
  }
  int SClient(const std::string& version) {
    exec::RealRunner real;
    auto r = real.Run(Ctx().WithTimeout(std::chrono::seconds(30)),
                      exec::Cmd{{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv->Port()), version,
                                 "-cipher", "DEFAULT@SECLEVEL=0"},
                                std::string("")});
    return r.status;
  }
  brx::testing::TempDir tmp;
};

TEST_F(TLSServerTest, TLS12IsTheLowestVersion) {
  EXPECT_NE(SClient("-tls1_1"), 0);
  EXPECT_NE(SClient("-tls1"), 0);
  EXPECT_EQ(SClient("-tls1_2"), 0);
  EXPECT_EQ(SClient("-tls1_3"), 0);
  HttpCall c;
  c.tls = true;
  EXPECT_EQ(Fetch(srv->Port(), c).body, "0 127.0.0.1");
}

TEST(LoadTLSTest, ABrokenPairDoesNotLoad) {
  brx::testing::TempDir tmp;
  EXPECT_THROW(LoadTLS(tmp.File("none.pem"), tmp.File("none.key")), Error);
}

}  // namespace
}  // namespace brx::mgmt
