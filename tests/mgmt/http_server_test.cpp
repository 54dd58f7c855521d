#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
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

// Answers with the body length it got; /slow waits until released, /until-cancelled until
// the server cancels its context (and then answers 503 "cancelled").
class EchoHandler : public Handler {
 public:
  std::size_t BodyLimit(const RequestHeader&) const override {
    ++headers;
    return 1024;
  }
  void Serve(const Ctx& ctx, const Request& req, const Peer& peer, Response& res) override {
    if (Target(req) == "/slow") {
      ++inSlow;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (Target(req) == "/until-cancelled") {
      ++inCancellable;
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.result(http::status::service_unavailable);
      res.body() = "cancelled";
      return;
    }
    res.result(http::status::ok);
    res.body() = std::to_string(req.body().size()) + " " + peer.address;
  }
  // A request that carries X-Signed-In stands for one of a signed-in client.
  bool SignedIn(const RequestHeader& h) const override { return h.find("X-Signed-In") != h.end(); }
  std::atomic<bool> release{false};
  std::atomic<int> inSlow{0};  // /slow requests that reached the handler
  std::atomic<int> inCancellable{0};  // /until-cancelled requests that reached the handler
  mutable std::atomic<int> headers{0};  // headers of requests with a body the server has read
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
  // A stop with a long grace on a thread of its own, back once the listener is closed.
  std::thread StopInTheBackground() {
    std::thread stopper([this] { srv->Shutdown(std::chrono::seconds(30)); });
    EXPECT_TRUE(brx::testing::Eventually([&] {
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect({asio::ip::make_address("127.0.0.1"), srv->Port()}, ec);
      return ec.failed();
    }));
    return stopper;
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

// Requests whose end the server and a proxy in front of it could see in different places are
// refused and their connection closed, so the bytes after them never run as a request.
TEST_F(HttpServerTest, RequestsWithUntrustworthyFramingAreRefusedAndTheirConnectionCloses) {
  Start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;  // the one status line wanted
  } cases[] = {
      {"a coding the server does not take", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400"},
      {"chunked not last", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "HTTP/1.1 400"},
      {"chunked not last, over two fields", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400"},
      {"another coding before chunked", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
      {"chunked twice", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"a length and a coding", "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"a coding in HTTP/1.0", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"two Host fields", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sock = Connect();
    asio::write(*sock, asio::buffer(c.head + smuggled));
    const auto got = ReadSome(*sock);  // to the close
    EXPECT_EQ(got.rfind(c.status, 0), 0u) << got;
    EXPECT_EQ(got.find("\nHTTP/1.1 "), std::string::npos) << "a second reply: " << got;
  }
  // Sound framing is served as before: chunked alone, and HTTP/1.0 without Host.
  auto chunked = Connect();
  asio::write(*chunked, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")));
  EXPECT_NE(ReadSome(*chunked, "127.0.0.1").find("3 127.0.0.1"), std::string::npos);
  auto old = Connect();
  asio::write(*old, asio::buffer(std::string("GET /x HTTP/1.0\r\n\r\n")));
  EXPECT_NE(ReadSome(*old).find("0 127.0.0.1"), std::string::npos);
}

// A body that trickles in below the floor rate ends its connection long before the body's
// own deadline; one that keeps up is read whole.
TEST_F(HttpServerTest, ABodyBelowTheFloorRateEndsItsConnection) {
  ServerOptions o;
  o.bodyRateGrace = std::chrono::milliseconds(200);
  o.bodyMinRate = 100;
  o.bodyTimeout = std::chrono::minutes(5);
  Start(o);
  auto trickle = Connect();
  asio::write(*trickle, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\nx")));
  EXPECT_TRUE(ClosedByPeer(*trickle, std::chrono::seconds(30)));
  auto whole = Connect();
  asio::write(*whole, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n") + std::string(1000, 'x')));
  EXPECT_NE(ReadSome(*whole, "127.0.0.1").find("1000 127.0.0.1"), std::string::npos);
}

// Slow bodies from clients that have not signed in fill the cap: fresh requests from new
// addresses still get in, each making one of them give up its place, while a signed-in
// client's slow body is never the one cut and is answered once it is complete.
TEST_F(HttpServerTest, AtTheCapASlowBodyBeforeSignInMakesRoom) {
  ServerOptions o;
  o.maxConns = 6;
  o.crowdedFirstByteTimeout = std::chrono::seconds(60);
  o.bodyRateGrace = std::chrono::minutes(5);
  Start(o);
  const std::string post = "POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n";
  auto signedIn = Connect("127.0.8.1");
  asio::write(*signedIn, asio::buffer(post + "X-Signed-In: 1\r\n\r\nab"));
  WaitOpen(1);
  WaitWaiting(0);
  std::vector<std::unique_ptr<tcp::socket>> anonymous;
  for (int i = 0; i < 5; ++i) {
    anonymous.push_back(Connect("127.0.8.1"));
    asio::write(*anonymous.back(), asio::buffer(post + "\r\nab"));
  }
  WaitOpen(6);
  std::vector<std::unique_ptr<tcp::socket>> fresh;
  for (int i = 0; i < 5; ++i) {
    const std::string from = "127.0.9." + std::to_string(1 + i);
    fresh.push_back(Connect(from));
    asio::write(*fresh.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
    EXPECT_NE(ReadSome(*fresh.back(), from).find("0 " + from), std::string::npos) << from;
  }
  for (auto& a : anonymous) EXPECT_TRUE(ClosedByPeer(*a));
  asio::write(*signedIn, asio::buffer(std::string("cdefgh")));
  EXPECT_NE(ReadSome(*signedIn, "127.0.8.1").find("8 127.0.8.1"), std::string::npos);
}

// A stop lets a request whose header has arrived finish, its body included, and answers it.
TEST_F(HttpServerTest, ShutdownLetsARequestStillSendingItsBodyFinish) {
  Start();
  auto s = Connect();
  asio::write(*s, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nabc")));
  ASSERT_TRUE(brx::testing::Eventually([&] { return handler->headers == 1; }));  // the body is being read
  auto stopper = StopInTheBackground();
  asio::write(*s, asio::buffer(std::string("def")));
  const auto got = ReadSome(*s);
  stopper.join();
  EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("6 127.0.0.1"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

// A stop serves every request whose first bytes have arrived, wherever the connection is
// then (still queued, held silent by the accept thread, part way through its header, or
// kept alive after a reply), and closes at once the connections that have sent nothing.
TEST_F(HttpServerTest, ShutdownAnswersEveryRequestWhoseBytesHaveArrived) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    bool waitHeld;  // the stop begins once the server holds the connection, not before
    bool keptAlive;  // a request answered first, then the next one begins
    std::string first, rest;
  } cases[] = {
      {"the whole header at once", false, false, "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", "abc"},
      {"after it was held silent", true, false, "POST /x HTTP/1.1\r\nHost: a\r\n", "Content-Length: 3\r\n\r\nabc"},
      {"part of a header", false, false, "POST /x HTTP/1.1\r\nHo", "st: a\r\nContent-Length: 3\r\n\r\nabc"},
      {"the next request of a kept-alive connection", true, true, "POST /x HTTP/1.1\r\n", "Host: a\r\nContent-Length: 3\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto silent = Connect("127.0.10.1");
    auto idle = Connect("127.0.10.2");
    asio::write(*idle, asio::buffer(get));
    ASSERT_NE(ReadSome(*idle, "127.0.10.2").find("200 OK"), std::string::npos);
    auto s = Connect();
    if (c.keptAlive) {
      asio::write(*s, asio::buffer(get));
      ASSERT_NE(ReadSome(*s, "127.0.0.1").find("200 OK"), std::string::npos);
    }
    if (c.waitHeld) WaitWaiting(3);
    asio::write(*s, asio::buffer(c.first));
    auto stopper = StopInTheBackground();
    // Those that sent nothing are closed without waiting for the grace; the request goes on.
    EXPECT_TRUE(ClosedByPeer(*silent));
    EXPECT_TRUE(ClosedByPeer(*idle));
    asio::write(*s, asio::buffer(c.rest));
    const auto got = ReadSome(*s);
    stopper.join();
    EXPECT_NE(got.find("3 127.0.0.1"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
}

// A stop refuses at once what waits for a busy worker (queued before the stop, or arriving
// during it), serves what a free worker can take, and answers what runs once it is done.
TEST_F(HttpServerTest, ShutdownRefusesWhatWaitsForAWorkerAndAnswersWhatRuns) {
  ServerOptions o;
  o.quickWorkers = 1;
  o.slowWorkers = 1;
  Start(o);
  const std::string slowGet = "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n";
  auto runs = Connect("127.0.11.1");
  asio::write(*runs, asio::buffer(slowGet));
  ASSERT_TRUE(brx::testing::Eventually([&] { return handler->inSlow == 1; }));
  // Behind the busy read worker: one whole request, and one whose header ends during the stop.
  auto waits = Connect("127.0.11.2");
  asio::write(*waits, asio::buffer(slowGet));
  auto late = Connect("127.0.11.3");
  asio::write(*late, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHo")));
  // A change, whose worker is free.
  auto change = Connect("127.0.11.4");
  asio::write(*change, asio::buffer(std::string("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc")));
  auto stopper = StopInTheBackground();
  asio::write(*late, asio::buffer(std::string("st: a\r\n\r\n")));
  for (auto* s : {waits.get(), late.get()}) {
    const auto got = ReadSome(*s);  // to the close, while the running request still holds its worker
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
    EXPECT_NE(got.find("Retry-After: 10\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n{\"error\":\"shutting down\"}\n"), std::string::npos) << got;
  }
  EXPECT_EQ(handler->inSlow, 1) << "a refused request reached its handler";
  const auto changed = ReadSome(*change);
  EXPECT_NE(changed.find("3 127.0.11.4"), std::string::npos) << changed;
  handler->release = true;
  const auto ran = ReadSome(*runs);
  stopper.join();
  EXPECT_EQ(ran.rfind("HTTP/1.1 200", 0), 0u) << ran;
  EXPECT_NE(ran.find("0 127.0.11.1"), std::string::npos) << ran;
}

// A handler still running when the grace is over has its context cancelled and its own reply
// still reaches the client before the stop ends.
TEST_F(HttpServerTest, ShutdownCancelsWhatOutlastsTheGraceAndStillAnswersIt) {
  ServerOptions o;
  o.cancelledReplyTime = std::chrono::seconds(60);  // ends as soon as the reply is out
  Start(o);
  auto s = Connect();
  asio::write(*s, asio::buffer(std::string("GET /until-cancelled HTTP/1.1\r\nHost: a\r\n\r\n")));
  ASSERT_TRUE(brx::testing::Eventually([&] { return handler->inCancellable == 1; }));
  srv->Shutdown(std::chrono::milliseconds(50));
  const auto got = ReadSome(*s);
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\ncancelled"), std::string::npos) << got;
}

// Accepting that fails for lack of descriptors is said once as the burst begins, not at
// every retry, and once as it ends, with the count. A connection let through mid-burst (one
// descriptor freed) is served though the server could not make a descriptor of its own then,
// and the waiting connections are served once descriptors are free again.
TEST_F(HttpServerTest, RunningOutOfDescriptorsIsLoggedOncePerBurst) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions o;
  o.log = [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
  Start(o);
  const auto count = [&] {
    std::lock_guard lk(mu);
    return lines.size();
  };
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<tcp::socket>(io));
    clients.back()->open(tcp::v4());
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<int> filler;
  {
    // Every descriptor taken: the server cannot accept, though the clients' are open.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) highest = std::max(highest, std::stoi(e.path().filename().string()));
    rlimit low = before;
    low.rlim_cur = static_cast<rlim_t>(highest + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  }
  const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  for (auto& c : clients) c->connect({asio::ip::make_address("127.0.0.1"), srv->Port()});
  EXPECT_TRUE(brx::testing::Eventually([&] { return count() >= 1; }));
  // One descriptor free: the first connection in the queue gets it, the next accepts fail on.
  ::close(filler.back());
  filler.pop_back();
  asio::write(*clients[0], asio::buffer(get));
  EXPECT_NE(ReadSome(*clients[0], "127.0.0.1").find("200 OK"), std::string::npos);
  asio::write(*clients[1], asio::buffer(get));
  // The accept thread retries every 50 ms meanwhile: still the one line.
  EXPECT_FALSE(brx::testing::Eventually([&] { return count() > 1; }, std::chrono::milliseconds(300)));
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_NE(ReadSome(*clients[1], "127.0.0.1").find("200 OK"), std::string::npos);
  ASSERT_TRUE(brx::testing::Eventually([&] { return count() >= 2; }));
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("cannot accept connections: Too many open files"), std::string::npos) << lines[0];
  const std::string end = "API :" + std::to_string(srv->Port()) + ": accepting again after ";
  ASSERT_EQ(lines[1].rfind(end, 0), 0u) << lines[1];
  // At least the two failures on either side of the freed descriptor, and a time.
  unsigned long failures = 0, ms = 0;
  char tail[8] = {};
  ASSERT_EQ(std::sscanf(lines[1].c_str() + end.size(), "%lu failed accepts in %lu %2s", &failures, &ms, tail), 3) << lines[1];
  EXPECT_GE(failures, 2u) << lines[1];
  EXPECT_STREQ(tail, "ms");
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
  // Shut down only once the request is inside its handler, the stage this tests.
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
  // The fresh request's connection may outlive its reply for a moment: gone before the next.
  WaitOpen(2);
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
