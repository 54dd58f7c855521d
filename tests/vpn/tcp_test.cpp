// The handshake between two ends over real loopback TCP, with the deadlines and closes
// the pairing window relies on.
#include "vpn/tcp.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/error.h"
#include "support/ports.h"
#include "support/skip.h"
#include "support/sockets.h"
#include "vpn/handshake.h"

namespace brx::vpn {
namespace {

using namespace std::chrono_literals;

// Returns the what() text of a thrown std::exception, or an empty string when fn returns normally.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Named by role: the box that shows the code answers as responder, and the box where the code is
// typed dials as initiator.
const PeerInfo kShowsCode{"A1q8yF1mE8iUwQeb9w2b2c0yVq3w0nqZ3wXo0K3b1Hc=", "198.51.100.7:51820", {"192.168.10.0/24"}};
const PeerInfo kTypesCode{"B2r9zG2nF9jVxRfc0x3c3d1zWr4x1orA4xYp1L4c2Id=", "203.0.113.5:51820", {"10.1.16.0/20"}};

// The error is kept as text instead of thrown, so the future carries either outcome and get() does
// not rethrow a handshake failure.
struct ResponderResult {
  PeerInfo peer;
  std::string err;
};

// One accepted connection answered as the box that shows `code`.
std::future<ResponderResult> ServeOnce(TcpListener& l, std::string code, Ctx::Clock::duration deadline = 5s) {
  // The listener is captured by reference and must outlive the task; code and deadline are copied.
  return std::async(std::launch::async, [&l, code, deadline] {
    ResponderResult r;
    r.err = ErrorOf([&] {
      // Accept may wait 10s, and the separate deadline set on the connection then bounds the
      // handshake itself.
      auto conn = l.Accept(Ctx().WithTimeout(10s));
      conn->SetCtx(Ctx().WithTimeout(deadline));
      r.peer = Responder(*conn, code, kShowsCode);
    });
    return r;
  });
}

PeerInfo Pair(const std::string& address, const std::string& code, Ctx::Clock::duration deadline = 5s) {
  // 8s bounds the dial alone; deadline then bounds the handshake on the new connection.
  auto conn = DialTcp(Ctx().WithTimeout(8s), address);
  conn->SetCtx(Ctx().WithTimeout(deadline));
  return Initiator(*conn, code, kTypesCode);
}

TEST(LoopbackPairing, RightCodeBothSidesHoldTheOther) {
  auto l = TcpListener::Listen(0);
  // Port 0 lets the system pick a free port, and Port() reports the one actually bound.
  ASSERT_NE(l->Port(), 0);
  auto served = ServeOnce(*l, "K7QX2MZP4A");
  PeerInfo got = Pair("127.0.0.1:" + std::to_string(l->Port()), "K7QX2MZP4A");
  auto r = served.get();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.peer, kTypesCode);
  EXPECT_EQ(got, kShowsCode);

  // The listener is on every address: IPv6 loopback reaches it too, where the host has one.
  auto served6 = ServeOnce(*l, "K7QX2MZP4A");
  std::string err6 = ErrorOf([&] { EXPECT_EQ(Pair("[::1]:" + std::to_string(l->Port()), "K7QX2MZP4A"), kShowsCode); });
  if (Contains(err6, "dial tcp")) {
    // The responder is still blocked in Accept; closing the listener makes Accept fail, so the
    // task can be joined before skipping.
    l->Close();  // frees the waiting responder
    served6.get();
    BRX_SKIP(kMachineLacks) << "no IPv6 loopback here: " << err6;
  }
  EXPECT_EQ(err6, "");
  EXPECT_EQ(served6.get().err, "");
}

TEST(LoopbackPairing, WrongCodeFailsOnBothSides) {
  auto l = TcpListener::Listen(0);
  auto served = ServeOnce(*l, "K7QX2MZP4A");
  std::string err = ErrorOf([&] { Pair("127.0.0.1:" + std::to_string(l->Port()), "K7QX2MZP4Q"); });
  EXPECT_EQ(err, "EOF");
  EXPECT_EQ(served.get().err,
            "vpn: decrypting pairing request (wrong code?): chacha20poly1305: message authentication failed");
}

TEST(LoopbackPairing, ClosedWindowRefusesAndFreesThePort) {
  // The port is opened and closed at once, so a dial finds nothing listening and connect itself
  // fails.
  const uint16_t port = ::brx::testing::UnusedPort();
  TcpListener::Listen(port)->Close();
  std::string err = ErrorOf([&] { Pair("127.0.0.1:" + std::to_string(port), "K7QX2MZP4A"); });
  EXPECT_TRUE(Contains(err, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: ")) << err;
  // A new window listens on the same port straight away.
  auto again = TcpListener::Listen(port);
  EXPECT_EQ(again->Port(), port);
}

TEST(LoopbackPairing, StalledResponderHitsTheInitiatorsDeadline) {
  auto l = TcpListener::Listen(0);
  auto silent = std::async(std::launch::async, [&] {
    auto conn = l->Accept(Ctx().WithTimeout(10s));
    // 1500ms is longer than the initiator's 300ms deadline, so the initiator's error comes from
    // its own timeout while it waits for message 2.
    SleepFor(Ctx(), 1500ms);  // accepts, reads nothing, answers nothing
  });
  auto start = Ctx::Clock::now();
  std::string err = ErrorOf([&] { Pair("127.0.0.1:" + std::to_string(l->Port()), "K7QX2MZP4A", 300ms); });
  auto took = Ctx::Clock::now() - start;
  EXPECT_TRUE(Contains(err, "read tcp 127.0.0.1:") && Contains(err, ": i/o timeout")) << err;
  // Finishing under 1200ms shows that the deadline ended the wait, not the responder waking and
  // closing at 1500ms.
  EXPECT_LT(took, 1200ms);
  silent.get();
}

TEST(LoopbackPairing, StalledInitiatorHitsTheRespondersDeadline) {
  auto l = TcpListener::Listen(0);
  auto served = ServeOnce(*l, "K7QX2MZP4A", 300ms);
  auto conn = DialTcp(Ctx().WithTimeout(2s), "127.0.0.1:" + std::to_string(l->Port()));
  // The two-byte prefix 0x0040 announces 64 bytes, and the responder waits for that body until its
  // 300ms deadline.
  conn->Write("\x00\x40", 2);  // announces 64 bytes, sends none
  auto r = served.get();
  EXPECT_TRUE(Contains(r.err, ": i/o timeout")) << r.err;
}

TEST(TcpListener, AcceptEndsOnCloseFromAnotherThreadAndOnStop) {
  auto l = TcpListener::Listen(0);
  // Accept gets no context here, so only the Close from this thread can end it.
  auto waiting = std::async(std::launch::async, [&] { return ErrorOf([&] { l->Accept(); }); });
  std::this_thread::sleep_for(50ms);
  l->Close();
  EXPECT_TRUE(Contains(waiting.get(), "use of closed network connection"));

  auto l2 = TcpListener::Listen(0);
  std::stop_source stop;
  // A stop request on the context's token must cancel the pending Accept within a second.
  auto cancelled = std::async(std::launch::async, [&] { return ErrorOf([&] { l2->Accept(Ctx(stop.get_token())); }); });
  std::this_thread::sleep_for(50ms);
  auto start = Ctx::Clock::now();
  stop.request_stop();
  EXPECT_TRUE(Contains(cancelled.get(), "operation was canceled"));
  EXPECT_LT(Ctx::Clock::now() - start, 1s);
}

// Each side writes one small frame and waits for the answer: Nagle's algorithm would hold a
// frame behind the other side's delayed acknowledgement.
TEST(TcpConn, BothEndsSendFramesWithoutDelay) {
  auto l = TcpListener::Listen(0);
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(Ctx().WithTimeout(10s)); });
  auto dialed = DialTcp(Ctx().WithTimeout(8s), "127.0.0.1:" + std::to_string(l->Port()));
  auto conn = accepted.get();
  // Sockets are found by port: the accepted side's local port is the listener's, the dialled
  // side's remote port is the listener's, and exactly one of each must exist.
  const auto server = brx::testing::ConnectedSockets(l->Port(), 0);
  const auto client = brx::testing::ConnectedSockets(0, l->Port());
  ASSERT_EQ(server.size(), 1u);
  ASSERT_EQ(client.size(), 1u);
  EXPECT_TRUE(brx::testing::NoDelay(server[0]));
  EXPECT_TRUE(brx::testing::NoDelay(client[0]));
}

TEST(TcpConn, DialRejectsMalformedAddresses) {
  // Empty text, no port, an IPv6 address without brackets, brackets with no colon after them, and
  // a colon with no port.
  for (const char* a : {"", "127.0.0.1", "::1:80", "[::1]80", "[::1]:", "host:"}) {
    std::string err = ErrorOf([&] { DialTcp(Ctx().WithTimeout(1s), a); });
    EXPECT_EQ(err, std::string("dial tcp ") + a + ": invalid address");
  }
}

}  // namespace
}  // namespace brx::vpn
