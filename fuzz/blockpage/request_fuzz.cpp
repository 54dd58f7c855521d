// The block-page server as a LAN client reaches it: the input goes as raw bytes over a
// loopback connection (any method, Host, path and query, pipelined requests, broken ones).
// Every reply carries the two security headers; a page is always the one page of the
// settings, never anything of the request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "blockpage/page.h"
#include "blockpage/server.h"
#include "support/tempdir.h"

using namespace brx;
namespace http = boost::beast::http;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct World {
  World() {
    st = store::Store::Open(tmp.File("intent.db"));
    st->SetMeta("block_page_preset", "custom");
    st->SetMeta("block_page_text", "<b>Blocked</b> by <script>policy</script> & co");
    st->SetMeta("product_name", "Fuzz<Box>");
    page = blockpage::Render("custom", "<b>Blocked</b> by <script>policy</script> & co", "Fuzz<Box>");
    srv = std::make_unique<mgmt::HttpServer>(blockpage::Options("127.0.0.1", 0), std::make_shared<blockpage::Handler>(*st));
    srv->Start();
  }
  brx::testing::TempDir tmp;
  std::unique_ptr<store::Store> st;
  std::string page;
  std::unique_ptr<mgmt::HttpServer> srv;
};

// Sends the bytes, ends the sending side, and reads what comes back until the server closes.
std::string exchange(unsigned short port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (a refused request): read its reply
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[16384];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // the server's own deadlines (5 s for a header, 5 s for a body, 10 s for a write) with room
    // for a loaded machine
    if (::poll(&p, 1, 60000) <= 0) fail("the server neither answered nor closed", bytes);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string replies = exchange(w.srv->Port(), bytes);
  // A reply to HEAD has no body, and which reply answers a HEAD is not known here: with
  // one in the input only the first reply's head is read.
  const bool head = bytes.find("HEAD") != std::string_view::npos;
  std::string_view rest = replies;
  while (!rest.empty()) {
    http::response_parser<http::string_body> p;
    p.body_limit(1 << 20);
    p.skip(head);
    boost::beast::error_code ec;
    while (!p.is_done()) {
      const size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(n);
      if (ec == http::error::need_more || (!ec && n == 0)) {
        ec = {};
        if (rest.empty()) {
          p.put_eof(ec);
          break;
        }
        continue;
      }
      if (ec) break;
    }
    if (ec || !p.is_done()) fail("a reply that is not HTTP", replies);
    const auto& res = p.get();
    if (res["Content-Security-Policy"] != blockpage::kContentSecurityPolicy ||
        res["X-Content-Type-Options"] != "nosniff")
      fail("a reply without the security headers", replies);
    if (res.result() == http::status::ok && !head && res.body() != w.page)
      fail("the page is not the page of the settings", res.body());
    if (res.result() != http::status::ok && res.result_int() < 400) fail("a reply that is neither the page nor an error");
    if (head) break;
  }
  return 0;
}
