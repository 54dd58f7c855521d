// Replies whose body a source makes piece by piece while it is sent: framing for HTTP/1.1
// and 1.0, the connection after it, a source that fails part way, and a source that never
// runs further ahead of a slow client than the socket buffers hold.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "mgmt/http_server.h"
#include "support/eventually.h"

namespace brx::mgmt {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The text of piece i of a stream.
std::string Piece(int i, std::size_t size) {
  std::string s = "<" + std::to_string(i) + ">";
  s.resize(size, static_cast<char>('a' + i % 26));
  return s;
}

// /stream?N: a first text, then N pieces of kPiece bytes (piece 0 empty, which must not end
// the reply), then "end". /fail: the source throws at its third piece. Counts the bytes
// made so far.
class StreamHandler : public Handler {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;
  std::size_t BodyLimit(const RequestHeader&) const override { return 1024; }
  void Serve(const Ctx&, const Request& req, const Peer&, Response& res) override {
    const std::string target(Target(req));
    if (target == "/nobody") {  // a status that carries no body, with one set anyway
      res.result(http::status::no_content);
      res.body() = "dropped";
      return;
    }
    const bool fail = target == "/fail";
    const int n = fail ? 100 : std::stoi(target.substr(target.find('?') + 1));
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain");
    res.body() = "first|";
    made = res.body().size();
    res.SendStream([this, n, fail, i = 0](std::string& out) mutable {
      if (fail && i == 3) throw std::runtime_error("the source failed");
      if (i < n) {
        if (i > 0) out += Piece(i, kPiece);
      } else {
        out += "end";
      }
      made += out.size();
      return ++i <= n;
    });
  }
  std::atomic<std::size_t> made{0};
};

std::string Whole(int n) {
  std::string want = "first|";
  for (int i = 1; i < n; ++i) want += Piece(i, StreamHandler::kPiece);
  return want + "end";
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    srv = std::make_unique<HttpServer>(o, handler);
    srv->Start();
  }
  void TearDown() override { srv->Shutdown(std::chrono::milliseconds(0)); }
  tcp::socket Connect() {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), srv->Port()});
    return s;
  }
  static void Send(tcp::socket& s, const std::string& text) { asio::write(s, asio::buffer(text)); }
  // Everything up to the peer's close, and how the connection ended.
  static std::string ReadToEnd(tcp::socket& s, boost::system::error_code& ec) {
    std::string got;
    std::array<char, 65536> b{};
    while (!ec) got.append(b.data(), s.read_some(asio::buffer(b), ec));
    return got;
  }
  // Reads one reply off s; throws when the connection ends before the reply does.
  static http::response<http::string_body> Read(tcp::socket& s, boost::beast::flat_buffer& buf) {
    http::response_parser<http::string_body> p;
    p.body_limit(64 * 1024 * 1024);
    http::read(s, buf, p);
    return p.release();
  }

  asio::io_context io;
  std::shared_ptr<StreamHandler> handler = std::make_shared<StreamHandler>();
  std::unique_ptr<HttpServer> srv;
};

TEST_F(StreamTest, ChunkedToHTTP11AndTheConnectionServesTheNextRequest) {
  auto s = Connect();
  boost::beast::flat_buffer buf;
  Send(s, "GET /stream?40 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = Read(s, buf);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.chunked());
  EXPECT_EQ(r[http::field::content_type], "text/plain");
  EXPECT_TRUE(r.body() == Whole(40)) << r.body().size() << " bytes";
  // Kept alive: the next request on the same connection, then one with no piece at all.
  Send(s, "GET /stream?0 HTTP/1.1\r\nHost: x\r\n\r\n");
  r = Read(s, buf);
  EXPECT_EQ(r.body(), "first|end");
  Send(s, "HEAD /stream?5 HTTP/1.1\r\nHost: x\r\n\r\n");
  http::response_parser<http::empty_body> head;
  head.skip(true);
  http::read(s, buf, head);
  EXPECT_EQ(head.get().result_int(), 200);
  Send(s, "GET /stream?2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(Read(s, buf).body() == Whole(2));
}

// A 204 a handler gave a body goes out without it; the server and the connection live on.
TEST_F(StreamTest, ABodyOnANoContentReplyIsDropped) {
  auto s = Connect();
  boost::beast::flat_buffer buf;
  Send(s, "GET /nobody HTTP/1.1\r\nHost: x\r\n\r\n");
  http::response_parser<http::empty_body> nobody;
  http::read(s, buf, nobody);
  EXPECT_EQ(nobody.get().result_int(), 204);
  Send(s, "GET /stream?0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Read(s, buf).body(), "first|end");
}

TEST_F(StreamTest, UnframedToHTTP10ThenClosed) {
  auto s = Connect();
  Send(s, "GET /stream?7 HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n");
  boost::system::error_code ec;
  const std::string got = ReadToEnd(s, ec);
  EXPECT_EQ(ec, asio::error::eof);
  const auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  const std::string head = got.substr(0, end);
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_TRUE(got.substr(end + 4) == Whole(7));
}

// A source that fails part way: the client never gets a reply that looks whole.
TEST_F(StreamTest, ASourceThatFailsCutsTheReplyShort) {
  auto s = Connect();
  boost::beast::flat_buffer buf;
  Send(s, "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THROW(Read(s, buf), boost::system::system_error);
  // The server goes on serving.
  auto t = Connect();
  boost::beast::flat_buffer next;
  Send(t, "GET /stream?1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Read(t, next).body(), "first|end");
}

// The next piece is made only once the one before it is sent: a client that stops reading
// holds the source at what the socket buffers take, and reading on lets it finish.
TEST_F(StreamTest, TheSourceWaitsForASlowClient) {
  constexpr int kPieces = 2000;  // 125 MiB in all
  auto s = Connect();
  Send(s, "GET /stream?" + std::to_string(kPieces) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Let the buffers fill: the count stops rising while nothing is read (the same over 50 looks).
  std::size_t last = 0;
  int same = 0;
  ASSERT_TRUE(brx::testing::Eventually([&] {
    const std::size_t now = handler->made;
    same = now == last && now > 0 ? same + 1 : 0;
    last = now;
    return same >= 50;
  }, std::chrono::seconds(60)));
  EXPECT_LT(handler->made.load(), std::size_t{64} * 1024 * 1024) << "made while the client read nothing";
  boost::system::error_code ec;
  const std::string got = ReadToEnd(s, ec);
  EXPECT_EQ(ec, asio::error::eof);
  const auto end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_GT(got.size() - end, std::size_t{kPieces - 1} * StreamHandler::kPiece);
  EXPECT_TRUE(got.ends_with("end\r\n0\r\n\r\n")) << got.substr(got.size() - 30);
}

}  // namespace
}  // namespace brx::mgmt
