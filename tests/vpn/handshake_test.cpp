/*
 * Tests the pairing handshake and its framing. A frame is a two-byte length prefix followed by a
 * body, and frames are exercised through in-memory BufferStreams. Each side's PeerInfo is JSON
 * encoded with EncodePeerInfo and decoded with DecodePeerInfo. Complete handshakes run Initiator
 * and Responder on the two ends of a socketpair, with the responder on an async task. The failure
 * cases feed hand-built bytes, made with Message1 and Frame, to one role and check both its error
 * text and what it wrote back.
 */
#include "vpn/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>

#include "common/error.h"
#include "vpn/pairing.h"
#include "vpn/tcp.h"

namespace brx::vpn {
namespace {

// Runs fn and returns the what() text of any std::exception it throws, or an empty string when it
// returns normally, so an empty result means success; exceptions not derived from std::exception
// pass through.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// rfind starting at position 0 can only match at the front, so this is a prefix test, and an empty
// prefix matches every string.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Two connected stream ends, so a handshake runs between threads without a port.
std::pair<std::unique_ptr<TcpConn>, std::unique_ptr<TcpConn>> ConnPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) throw Error("socketpair");
  return {std::make_unique<TcpConn>(fds[0]), std::make_unique<TcpConn>(fds[1])};
}

const PeerInfo kBoxA{"A1q8yF1mE8iUwQeb9w2b2c0yVq3w0nqZ3wXo0K3b1Hc=", "198.51.100.7:51820", {"192.168.10.0/24"}};
const PeerInfo kBoxB{"B2r9zG2nF9jVxRfc0x3c3d1zWr4x1orA4xYp1L4c2Id=", "203.0.113.5:51820", {"10.1.16.0/20", "fd00:1::/64"}};

// Message 1 as a real initiator with `code` would send it, carrying any payload.
std::string Message1(std::string_view code, std::string_view payload) {
  auto hs = NewHandshake(code, true);
  return hs.WriteMessage(payload);
}

std::string Frame(std::string_view payload) {
  BufferStream s;
  WriteFrame(s, payload);
  return s.Written();
}

TEST(Frame, LengthPrefixAndLimits) {
  BufferStream s;
  WriteFrame(s, std::string(300, 'x'));
  // The prefix is two bytes, most significant first: 300 is 0x012C, so the stream holds 01 2C and
  // then 300 body bytes, 302 in all.
  EXPECT_EQ(s.Written().substr(0, 2), std::string("\x01\x2c", 2));
  EXPECT_EQ(s.Written().size(), 302u);

  BufferStream big;
  // A frame of exactly kMaxFrame bytes is the largest allowed and must round-trip unchanged.
  std::string max(kMaxFrame, 'y');
  WriteFrame(big, max);
  BufferStream back(big.Written());
  EXPECT_EQ(ReadFrame(back), max);

  BufferStream refused;
  // One byte over the limit (the message shows kMaxFrame + 1 is 65536) throws before anything is
  // written.
  EXPECT_EQ(ErrorOf([&] { WriteFrame(refused, std::string(kMaxFrame + 1, 'z')); }),
            "vpn: handshake frame too large: 65536 bytes");
  EXPECT_TRUE(refused.Written().empty());

  BufferStream empty(std::string("\0\0", 2));
  EXPECT_EQ(ReadFrame(empty), "");
}

TEST(Frame, TruncatedStreamsFail) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "EOF"},
      {"\x01", "unexpected EOF"},
      {std::string("\x00\x05", 2), "EOF"},
      {std::string("\x00\x05" "abc", 5), "unexpected EOF"},
      {std::string("\xff\xff", 2) + std::string(1000, 'a'), "unexpected EOF"},
  };
  // A clean end before any byte reports EOF, and so does a complete prefix followed by no body at
  // all; a stream that stops partway through the prefix or the body, such as 1000 of an announced
  // 65535 bytes, reports unexpected EOF.
  for (const auto& c : cases) {
    BufferStream s(c.in);
    EXPECT_EQ(ErrorOf([&] { ReadFrame(s); }), c.err) << c.in.size() << " bytes";
  }
}

TEST(PeerInfoJson, EncodesMembersInOrder) {
  EXPECT_EQ(EncodePeerInfo(kBoxB),
            "{\"public_key\":\"B2r9zG2nF9jVxRfc0x3c3d1zWr4x1orA4xYp1L4c2Id=\",\"endpoint\":\"203.0.113.5:51820\","
            "\"subnets\":[\"10.1.16.0/20\",\"fd00:1::/64\"]}");
  EXPECT_EQ(DecodePeerInfo(EncodePeerInfo(kBoxA)), kBoxA);
  // Empty members still appear, and an empty subnet list encodes as [] rather than null.
  EXPECT_EQ(EncodePeerInfo(PeerInfo{}), "{\"public_key\":\"\",\"endpoint\":\"\",\"subnets\":[]}");
}

TEST(PeerInfoJson, TolerantOfExtrasStrictOnTypes) {
  // Unknown members of any type are skipped, and a null subnets member decodes as an empty list.
  PeerInfo p = DecodePeerInfo(R"({"version":2,"endpoint":"h:1","extra":{"x":[1,2]},"subnets":null})");
  EXPECT_EQ(p, (PeerInfo{"", "h:1", {}}));
  EXPECT_EQ(DecodePeerInfo("{}"), PeerInfo{});

  struct Case {
    const char* in;
    const char* err;  // prefix
  } bad[] = {
      {R"({"public_key":5})", "json: cannot unmarshal number into PeerInfo.public_key of type string"},
      {R"({"endpoint":["a"]})", "json: cannot unmarshal array into PeerInfo.endpoint of type string"},
      {R"({"subnets":"10.0.0.0/8"})", "json: cannot unmarshal string into PeerInfo.subnets of type []string"},
      {R"({"subnets":["10.0.0.0/8",{}]})", "json: cannot unmarshal object into PeerInfo.subnets of type string"},
      {R"(["x"])", "json: cannot unmarshal array into PeerInfo"},
      {"", ""},
      {"{\"public_key\":\"a\"", ""},
      {"{\"public_key\":\"\xff\"}", ""},
  };
  // Cases with an empty prefix only require that decoding fails: empty input, an unterminated
  // object, and a string holding a byte that is not valid UTF-8.
  for (const auto& c : bad) {
    std::string err = ErrorOf([&] { DecodePeerInfo(c.in); });
    EXPECT_FALSE(err.empty()) << c.in;
    EXPECT_TRUE(StartsWith(err, c.err)) << err;
  }
}

TEST(Handshake, SameCodeBothSidesLearnTheOther) {
  auto [a, b] = ConnPair();
  // The responder runs on its own thread over b while this thread drives the initiator over a; the
  // init-capture gives the lambda a reference to b.
  auto resp = std::async(std::launch::async, [&, &b = b] { return Responder(*b, "K7QX2MZP4A", kBoxA); });
  PeerInfo got_by_initiator = Initiator(*a, "K7QX2MZP4A", kBoxB);
  EXPECT_EQ(got_by_initiator, kBoxA);
  EXPECT_EQ(resp.get(), kBoxB);
}

TEST(Handshake, WrongCodeResponderSilentInitiatorSeesEnd) {
  auto [a, b] = ConnPair();
  auto resp = std::async(std::launch::async, [&, &b = b] {
    std::string err = ErrorOf([&] { Responder(*b, "K7QX2MZP4A", kBoxA); });
    b->Close();  // what the caller does after a failed handshake
    return err;
  });
  std::string init_err = ErrorOf([&, &a = a] { Initiator(*a, "K7QX2MZP4B", kBoxB); });
  // The responder fails at decryption and sends nothing, so the initiator, waiting for message 2,
  // only sees the stream end once b is closed.
  EXPECT_EQ(resp.get(), "vpn: decrypting pairing request (wrong code?): chacha20poly1305: message authentication failed");
  EXPECT_EQ(init_err, "EOF");
}

// Whatever arrives as message 1, the responder fails cleanly and reveals nothing.
TEST(Handshake, ResponderRejectsMalformedRequestsAndSendsNothing) {
  const std::string code = "K7QX2MZP4A";
  std::string good = Message1(code, EncodePeerInfo(kBoxB));
  std::string flipped = good;
  flipped[40] ^= 1;
  struct Case {
    std::string wire, err;
  } cases[] = {
      {"", "EOF"},
      {std::string("\x00", 1), "unexpected EOF"},
      {Frame(""), "vpn: decrypting pairing request (wrong code?): noise: message is too short"},
      {Frame(good.substr(0, 47)), "vpn: decrypting pairing request (wrong code?): noise: message is too short"},
      {Frame(good).substr(0, 30), "unexpected EOF"},
      {Frame(flipped), "vpn: decrypting pairing request (wrong code?): chacha20poly1305: message authentication failed"},
      {Frame(std::string(48, '\0')), "vpn: decrypting pairing request (wrong code?): chacha20poly1305: message authentication failed"},
      {Frame(Message1(code, "not json")), "[json.exception.parse_error"},
      {Frame(Message1(code, R"({"public_key":7})")), "json: cannot unmarshal number"},
      {Frame(Message1(code, "[]")), "json: cannot unmarshal array"},
  };
  // 47 bytes is rejected as too short while 48 zero bytes get as far as authentication, so 48 is
  // the shortest message 1 the responder tries to decrypt; payloads that decrypt but do not decode
  // as PeerInfo fail in JSON decoding.
  for (const auto& c : cases) {
    BufferStream s(c.wire);
    std::string err = ErrorOf([&] { Responder(s, code, kBoxA); });
    EXPECT_TRUE(StartsWith(err, c.err)) << err;
    // In every case, including those that pass decryption, the responder writes no byte back.
    EXPECT_TRUE(s.Written().empty()) << "responder answered: " << c.err;
  }
}

TEST(Handshake, InitiatorRejectsMalformedResponses) {
  std::string low_order(32, '\0');  // an X25519 point whose shared secret is all zeros
  struct Case {
    std::string wire, err;
  } cases[] = {
      {"", "EOF"},
      {Frame("short"), "vpn: decrypting pairing response (wrong code?): noise: message is too short"},
      {Frame(std::string(64, 'r')), "vpn: decrypting pairing response (wrong code?): "},
      {Frame(low_order + std::string(16, 't')), "vpn: decrypting pairing response (wrong code?): "},
  };
  for (const auto& c : cases) {
    BufferStream s(c.wire);
    std::string err = ErrorOf([&] { Initiator(s, "K7QX2MZP4A", kBoxB); });
    // An expected text ending in a space is only a prefix, and the actual error must go on past it
    // with an underlying cause.
    EXPECT_TRUE(StartsWith(err, c.err) && (c.err.back() != ' ' || err.size() > c.err.size())) << err;
    EXPECT_FALSE(s.Written().empty());  // message 1 went out before the answer was read
  }
}

TEST(Handshake, OversizedLocalInfoRefusedBeforeSending) {
  PeerInfo huge = kBoxB;
  // Each quoted subnet with its comma takes 18 bytes, so 7000 of them make about 126000 bytes of
  // JSON, far more than one message can carry; the failure comes while building message 1.
  huge.subnets.assign(7000, "10.255.255.0/24");
  BufferStream s;
  EXPECT_EQ(ErrorOf([&] { Initiator(s, "K7QX2MZP4A", huge); }), "vpn: writing pairing message 1: noise: message is too long");
  EXPECT_TRUE(s.Written().empty());
}

// Message 1 under the code hides the initiator's information.
TEST(Handshake, RequestDoesNotCarryThePayloadInClear) {
  std::string msg = Message1("K7QX2MZP4A", EncodePeerInfo(kBoxB));
  EXPECT_EQ(msg.find("203.0.113.5"), std::string::npos);
  EXPECT_EQ(msg.find(kBoxB.public_key), std::string::npos);
}

}  // namespace
}  // namespace brx::vpn
