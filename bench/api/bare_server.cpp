// The peer of the API bench: a bare Boost.Beast server on the same number of I/O threads as
// the daemon's listener, answering every request on its I/O thread with the body GET /api/me
// gives, without routing, sessions or a database. What brx reaches against it is the cost
// of everything the daemon adds.
//
//   bench_api_bare PORT THREADS [CERT KEY]     (with CERT and KEY: TLS)
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Sent unchanged as the body of every reply, whatever the request asked for.
constexpr const char* kBody = "{\"role\":\"admin\",\"username\":\"admin\",\"wan_2fa\":false}\n";

// One per accepted connection; each pending handler holds a shared_ptr to it, so it lives until no
// read, write or handshake is left queued.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  explicit Session(Stream s) : stream_(std::move(s)) {}

  void Start() {
    // Plain TCP reads at once; TLS must finish the server handshake first, and a failed handshake
    // queues nothing, which ends the session.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](const beast::error_code& ec) {
        if (!ec) self->read();
      });
    }
  }

 private:
  void read() {
    // Cleared so that the previous request's fields and body do not carry into the next one; buf_
    // is kept, since it may already hold bytes of a pipelined request.
    req_ = {};
    http::async_read(stream_, buf_, req_, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
      // Any error, the peer's close included, stops the loop here.
      if (ec) return;
      self->reply();
    });
  }

  void reply() {
    // The reply uses the request's HTTP version.
    res_ = http::response<http::string_body>(http::status::ok, req_.version());
    res_.set(http::field::content_type, "application/json");
    res_.body() = kBody;
    res_.keep_alive(req_.keep_alive());
    // Sets Content-Length from the body.
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
      // res_ is a member because async_write reads it until this handler runs; without keep-alive
      // the connection is left to close.
      if (ec || !self->res_.keep_alive()) return;
      self->read();
    });
  }

  Stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void accept(asio::io_context& ioc, tcp::acceptor& acc, asio::ssl::context* tls) {
  // Each connection gets its own strand, so its handlers never run at once even with several
  // threads.
  acc.async_accept(asio::make_strand(ioc), [&ioc, &acc, tls](const beast::error_code& ec, tcp::socket sock) {
    if (!ec) {
      // Turns off Nagle's delay, so each small reply goes out without waiting.
      sock.set_option(tcp::no_delay(true));
      if (tls)
        std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *tls))
            ->Start();
      else
        std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(sock)))->Start();
    }
    // Re-armed after every completion, failed ones too, so the acceptor never runs out of work.
    accept(ioc, acc, tls);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT THREADS [CERT KEY]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  // A count that is not a number, or is below 1, gives one thread.
  const int threads = std::max(1, std::atoi(argv[2]));
  std::unique_ptr<asio::ssl::context> tls;
  if (argc == 5) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(argv[3]);
    tls->use_private_key_file(argv[4], asio::ssl::context::pem);
  }
  asio::io_context ioc(threads);
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  accept(ioc, acc, tls.get());
  // Port 0 lets the system choose; the port printed is the one actually bound.
  std::printf("listening on :%u%s\n", acc.local_endpoint().port(), tls ? " (TLS)" : "");
  std::fflush(stdout);
  std::vector<std::thread> pool;
  // ioc.run() returns only when work runs out, which the re-armed accept prevents, so the joins
  // wait indefinitely.
  for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  for (auto& t : pool) t.join();
}
