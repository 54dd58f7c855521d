#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <thread>

#include "auth/selfsigned.h"
#include "common/error.h"
#include "common/exec.h"
#include "common/rlimit.h"
#include "mgmt/http_server.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/sockets.h"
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
      ++inSlow;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.result(http::status::ok);
    res.body() = std::to_string(req.body().size()) + " " + peer.address;
  }
  std::atomic<bool> release{false};
  std::atomic<int> inSlow{0};  // /slow requests that reached the handler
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
    for (auto& t : slow) t.join();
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
  // True when the peer closes (or resets) within limit; false when it is still open then.
  static bool ClosedByPeer(tcp::socket& s, std::chrono::seconds limit = std::chrono::seconds(10)) {
    ::timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }
  // Still open now: nothing to read and no close waiting.
  static bool OpenNow(tcp::socket& s) {
    char b;
    return ::recv(s.native_handle(), &b, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }
  std::string Get(const std::string& from = "") {
    HttpCall c;
    c.target = "/";
    c.bindAddress = from;
    c.timeout = std::chrono::seconds(5);
    c.tls = srv->TLS();
    return Fetch(srv->Port(), c).body;
  }
  // A GET that may fail: the body, or "failed: " and why.
  std::string TryGet(const std::string& from) {
    try {
      return Get(from);
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }
  // A request held inside the handler until release.
  void SlowRequest() {
    const int before = handler->inSlow;
    slow.emplace_back([this] {
      HttpCall c;
      c.target = "/slow";
      c.tls = srv->TLS();
      try {
        Fetch(srv->Port(), c);
      } catch (const std::exception&) {
      }
    });
    EXPECT_TRUE(brx::testing::Eventually([&] { return handler->inSlow > before; }));
  }
  // 10,000 connections from 2,000 addresses (5 each, under the per-address cap) that never
  // send a byte take every slot; a fresh request from a new address is answered while they
  // are held. Their deadlines are long here, so only making room frees a slot.
  void BurstThenFreshRequest(std::shared_ptr<asio::ssl::context> tls = nullptr) {
    ServerOptions o;
    o.tls = std::move(tls);
    o.handshakeTimeout = o.headerTimeout = o.crowdedFirstByteTimeout = std::chrono::seconds(120);
    Start(o);
    const std::size_t cap = o.maxConns;
    const auto limit = RaiseFileLimit();
    // Room for the burst, the server's own ends and the test's other files.
    const std::size_t burst = std::min<std::uint64_t>(10000, limit.soft > 3000 ? limit.soft - 3000 : 0);
    ASSERT_GE(burst, 2 * cap) << "open-file limit " << limit.soft;
    std::vector<tcp::socket> held;
    held.reserve(burst);
    std::atomic<std::size_t> opened{0};
    std::thread burster([&] {
      for (std::size_t i = 0; i < burst; ++i) {
        const std::size_t k = i / 5;
        boost::system::error_code ec;
        auto& s = held.emplace_back(io);
        s.open(tcp::v4(), ec);
        s.bind({asio::ip::make_address("127.20." + std::to_string(k / 250) + "." + std::to_string(1 + k % 250)), 0}, ec);
        s.connect({asio::ip::make_address("127.0.0.1"), srv->Port()}, ec);
        ++opened;
      }
    });
    EXPECT_TRUE(brx::testing::Eventually([&] { return srv->OpenConnections() >= cap; }, std::chrono::seconds(60)));
    const std::size_t during = opened;
    EXPECT_EQ(TryGet("127.30.0.1"), "0 127.30.0.1") << "with " << during << " of the burst opened";
    burster.join();
    EXPECT_TRUE(brx::testing::Eventually([&] { return srv->OpenConnections() == cap; })) << srv->OpenConnections();
    EXPECT_EQ(TryGet("127.30.0.2"), "0 127.30.0.2");
  }
  void WaitOpen(std::size_t n) {
    ASSERT_TRUE(brx::testing::Eventually([&] { return srv->OpenConnections() == n; })) << srv->OpenConnections();
  }
  // A connection's reply can reach the client before the server counts it as waiting again.
  void WaitWaiting(std::size_t n) {
    ASSERT_TRUE(brx::testing::Eventually([&] { return srv->WaitingConnections() == n; })) << srv->WaitingConnections();
  }

  asio::io_context io;
  std::shared_ptr<EchoHandler> handler = std::make_shared<EchoHandler>();
  std::unique_ptr<HttpServer> srv;
  std::vector<std::thread> slow;  // SlowRequest's clients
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
  EXPECT_TRUE(handler->inSlow > 0);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler->release = true;
  });
  srv->Shutdown(std::chrono::seconds(30));
  t.join();
  releaser.join();
  EXPECT_EQ(body, "0 127.0.0.1");
}

// At the cap a new connection closes the one waiting longest; one serving a request stays,
// and with nothing waiting the new one is refused.
TEST_F(HttpServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  ServerOptions o;
  o.maxConns = 3;
  o.crowdedFirstByteTimeout = std::chrono::seconds(60);
  Start(o);
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  SlowRequest();
  auto idle = Connect("127.0.5.1");
  asio::write(*idle, asio::buffer(get));
  ASSERT_NE(ReadSome(*idle, "127.0.5.1").find("200 OK"), std::string::npos);
  auto silent = Connect("127.0.5.2");
  WaitOpen(3);
  WaitWaiting(2);

  // idle has waited since its reply, longer than silent since its accept.
  EXPECT_EQ(TryGet("127.0.5.3"), "0 127.0.5.3");
  EXPECT_TRUE(ClosedByPeer(*idle));
  ASSERT_TRUE(OpenNow(*silent));
  asio::write(*silent, asio::buffer(get));
  ASSERT_NE(ReadSome(*silent, "127.0.5.2").find("200 OK"), std::string::npos);
  auto later = Connect("127.0.5.4");
  WaitOpen(3);
  WaitWaiting(2);
  EXPECT_EQ(TryGet("127.0.5.5"), "0 127.0.5.5");
  EXPECT_TRUE(ClosedByPeer(*silent));
  EXPECT_TRUE(OpenNow(*later));

  // Only requests in progress: nothing to close, the new connection is refused.
  later->close();
  WaitOpen(1);
  SlowRequest();
  SlowRequest();
  WaitOpen(3);
  auto refused = Connect("127.0.5.6");
  EXPECT_TRUE(ClosedByPeer(*refused));
}

// At the cap the address holding the most connections gives one up, even when another
// address's connection has waited longer; within it a silent one goes before one that has
// begun a header.
TEST_F(HttpServerTest, AtTheCapTheBusiestAddressMakesRoom) {
  ServerOptions o;
  o.maxConns = 3;
  o.crowdedFirstByteTimeout = std::chrono::seconds(60);
  Start(o);
  auto lone = Connect("127.0.7.1");
  WaitOpen(1);
  auto first = Connect("127.0.7.2");
  WaitOpen(2);
  auto second = Connect("127.0.7.2");
  WaitOpen(3);
  EXPECT_EQ(TryGet("127.0.7.3"), "0 127.0.7.3");
  EXPECT_TRUE(ClosedByPeer(*first));
  EXPECT_TRUE(OpenNow(*lone));
  EXPECT_TRUE(OpenNow(*second));
  WaitOpen(2);  // the fresh request's connection is gone too

  auto speaking = Connect("127.0.7.2");
  asio::write(*speaking, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  WaitOpen(3);
  EXPECT_EQ(TryGet("127.0.7.4"), "0 127.0.7.4");
  EXPECT_TRUE(ClosedByPeer(*second));
  EXPECT_TRUE(OpenNow(*lone));
  asio::write(*speaking, asio::buffer(std::string("Host: a\r\n\r\n")));
  EXPECT_NE(ReadSome(*speaking, "127.0.7.2").find("200 OK"), std::string::npos);
}

// A connection is held by the accept thread until it speaks, then served by the I/O
// threads; a shutdown closes the ones still silent and lets a running request finish.
TEST_F(HttpServerTest, SilentConnectionsAreServedOnceTheySpeakAndClosedByShutdown) {
  Start();
  SlowRequest();
  std::vector<std::unique_ptr<tcp::socket>> quiet;
  for (int i = 0; i < 50; ++i) quiet.push_back(Connect("127.0.8." + std::to_string(1 + i / 10)));
  auto late = Connect("127.0.8.9");
  WaitOpen(52);
  WaitWaiting(51);
  asio::write(*late, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
  EXPECT_NE(ReadSome(*late, "127.0.8.9").find("200 OK"), std::string::npos);

  std::thread releaser([&] {
    // The shutdown has begun once the kept-alive connection is closed.
    EXPECT_TRUE(ClosedByPeer(*late));
    handler->release = true;
  });
  srv->Shutdown(std::chrono::seconds(30));
  releaser.join();
  EXPECT_EQ(srv->OpenConnections(), 0u);
  for (auto& s : quiet) EXPECT_TRUE(ClosedByPeer(*s));
  for (auto& t : slow) t.join();
  slow.clear();
}

TEST_F(HttpServerTest, NearTheCapTheFirstByteDeadlineIsShort) {
  ServerOptions o;
  o.maxConns = 4;
  o.headerTimeout = std::chrono::seconds(60);
  o.crowdedFirstByteTimeout = std::chrono::milliseconds(200);
  Start(o);
  auto first = Connect("127.0.6.1");
  WaitOpen(1);
  auto second = Connect("127.0.6.2");
  WaitOpen(2);
  // The third takes three quarters of the slots.
  auto third = Connect("127.0.6.3");
  EXPECT_TRUE(ClosedByPeer(*third));
  EXPECT_TRUE(OpenNow(*first));
  EXPECT_TRUE(OpenNow(*second));
}

// Nagle's algorithm would hold a small reply behind an unacknowledged segment (with TLS the
// session ticket) until the client's delayed acknowledgement, some 40 ms.
void ExpectServerEndSendsAtOnce(const HttpServer& srv, const tcp::socket& client) {
  const auto fds = brx::testing::ConnectedSockets(srv.Port(), client.local_endpoint().port());
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_TRUE(brx::testing::NoDelay(fds[0]));
}

TEST_F(HttpServerTest, AcceptedSocketsSendWithoutDelay) {
  Start();
  auto s = Connect();
  asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
  ASSERT_NE(ReadSome(*s, "127.0.0.1").find("200 OK"), std::string::npos);
  ExpectServerEndSendsAtOnce(*srv, *s);
}

TEST_F(HttpServerTest, AFreshRequestIsAnsweredDuringAConnectionBurst) { BurstThenFreshRequest(); }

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

TEST_F(TLSServerTest, AFreshRequestIsAnsweredDuringAConnectionBurst) {
  srv->Shutdown(std::chrono::milliseconds(0));
  auto p = auth::TLSPaths(tmp.path());
  BurstThenFreshRequest(LoadTLS(p.cert, p.key));
}

TEST_F(TLSServerTest, AcceptedSocketsSendWithoutDelay) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  boost::beast::ssl_stream<tcp::socket> s(io, ctx);
  s.next_layer().connect({asio::ip::make_address("127.0.0.1"), srv->Port()});
  s.handshake(asio::ssl::stream_base::client);
  ExpectServerEndSendsAtOnce(*srv, s.next_layer());
}

TEST(LoadTLSTest, ABrokenPairDoesNotLoad) {
  brx::testing::TempDir tmp;
  EXPECT_THROW(LoadTLS(tmp.File("none.pem"), tmp.File("none.key")), Error);
}

}  // namespace
}  // namespace brx::mgmt
