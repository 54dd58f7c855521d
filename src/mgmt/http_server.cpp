#include "mgmt/http_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/error.h"

namespace brx::mgmt {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection unless a request is being served (that one closes after its reply).
  virtual void CloseIfIdle() = 0;
};

struct HttpServer::Impl {
  Impl(ServerOptions o, std::shared_ptr<Handler> h)
      : opts(std::move(o)), handler(std::move(h)), acceptor(ioc), quick(std::max(1, opts.quickWorkers)),
        slow(std::max(1, opts.slowWorkers)) {}

  ServerOptions opts;
  std::shared_ptr<Handler> handler;
  std::stop_source stop;  // cancels the handlers' contexts once the grace has run out

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::size_t> perAddress;
  std::size_t total = 0;
  uint64_t nextID = 0;
  std::map<uint64_t, std::weak_ptr<ConnBase>> conns;
  std::atomic<bool> closing{false};
  bool shutdownDone = false;

  asio::io_context ioc;
  // Keeps the I/O threads up while a reply is still on a worker and nothing else is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor;
  unsigned short boundPort = 0;
  asio::thread_pool quick;
  asio::thread_pool slow;
  std::vector<std::thread> threads;

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket sock);

  // Registers a connection from addr; false when a cap refuses it.
  bool admit(const std::string& addr) {
    std::lock_guard lk(mu);
    if (closing || total >= opts.maxConns) return false;
    auto& n = perAddress[addr];
    if (n >= opts.maxConnsPerAddress) return false;
    ++n;
    ++total;
    return true;
  }
  void release(const std::string& addr, uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    auto it = perAddress.find(addr);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
    --total;
    cv.notify_all();
  }
};

namespace {

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  Conn(HttpServer::Impl* srv, Stream stream, Peer peer)
      : srv_(srv), stream_(std::move(stream)), peer_(std::move(peer)) {}

  ~Conn() override { srv_->release(peer_.address, id_); }

  void Start(uint64_t id) {
    id_ = id;
    if constexpr (kTLS) {
      lowest().expires_after(srv_->opts.handshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& ec) {
                                if (ec) return self->close();
                                self->readHeader();
                              });
    } else {
      readHeader();
    }
  }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  using Parser = http::request_parser<http::string_body>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Between requests of a kept-alive connection: wait for the first byte under the idle
  // deadline, then give the header its own short deadline.
  void readNext() {
    if (srv_->closing) return close();
    if (buffer_.size() > 0) return readHeader();
    lowest().expires_after(srv_->opts.idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.headerLimit));
    // The route's limit is set once the header is known; until then nothing is refused for
    // its announced length.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    lowest().expires_after(srv_->opts.headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const beast::error_code& ec) {
    if (ec) {
      if (ec == http::error::header_limit) return replyPlain(http::status::request_header_fields_too_large, "request header too large\n");
      if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
        return close();
      return replyPlain(http::status::bad_request, "400 Bad Request\n");
    }
    const auto& h = parser_->get().base();
    const std::size_t limit = srv_->handler->BodyLimit(h);
    if (auto cl = parser_->content_length(); cl && *cl > limit) return tooLarge();
    parser_->body_limit(limit);
    if (parser_->is_done()) return dispatch();
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      lowest().expires_after(srv_->opts.writeTimeout);
      return http::async_write(stream_, *cont,
                               [self = this->shared_from_this(), cont](const beast::error_code& wec, std::size_t) {
                                 if (wec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    lowest().expires_after(srv_->opts.bodyTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
      if (ec == http::error::body_limit) return self->tooLarge();
      if (ec) return self->close();
      self->dispatch();
    });
  }

  void tooLarge() {
    // The rest of the body is never read, so the connection cannot carry another request.
    replyPlain(http::status::payload_too_large, "{\"error\":\"request body too large\"}\n", "application/json");
  }

  void replyPlain(http::status st, std::string body, const char* type = "text/plain; charset=utf-8") {
    Response res{st, 11};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    keepAlive_ = false;
    head_ = false;
    write(std::move(res));
  }

  void dispatch() {
    busy_ = true;
    auto req = std::make_shared<Request>(parser_->release());
    keepAlive_ = req->keep_alive();
    head_ = req->method() == http::verb::head;
    const bool quick = req->method() == http::verb::get || req->method() == http::verb::head;
    auto& pool = quick ? srv_->quick : srv_->slow;
    asio::post(pool, [self = this->shared_from_this(), req] {
      Response res{http::status::ok, req->version()};
      try {
        self->srv_->handler->Serve(Ctx(self->srv_->stop.get_token()), *req, self->peer_, res);
      } catch (const std::exception&) {
        res = Response{http::status::internal_server_error, req->version()};
        res.set(http::field::content_type, "application/json");
        res.body() = "{\"error\":\"internal error\"}\n";
      }
      asio::post(self->stream_.get_executor(), [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
  }

  void write(Response res) {
    auto r = std::make_shared<Response>(std::move(res));
    if (srv_->closing) keepAlive_ = false;
    r->keep_alive(keepAlive_);
    const auto n = r->body().size();
    r->prepare_payload();
    if (head_) {
      r->body().clear();
      r->content_length(n);
    }
    lowest().expires_after(srv_->opts.writeTimeout);
    http::async_write(stream_, *r, [self = this->shared_from_this(), r](const beast::error_code& ec, std::size_t) {
      self->busy_ = false;
      if (ec || !self->keepAlive_) return self->close();
      self->first_ = false;
      self->readNext();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if constexpr (kTLS) {
      lowest().expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {
        beast::error_code ignored;
        self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->lowest().close();
      });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      lowest().close();
    }
  }

  HttpServer::Impl* srv_;
  Stream stream_;
  Peer peer_;
  uint64_t id_ = 0;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  bool busy_ = false;
  bool keepAlive_ = true;
  bool head_ = false;
  bool first_ = true;
  bool closed_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](const beast::error_code& ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket sock) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors or a reset before accept: pause briefly instead of spinning.
    auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
    t->async_wait([this, t](const beast::error_code&) { accept(); });
    return;
  }
  beast::error_code rec;
  const auto remote = sock.remote_endpoint(rec);
  if (rec) {
    accept();
    return;
  }
  Peer peer{addressText(remote.address()), remote.port(), opts.tls != nullptr};
  if (!admit(peer.address)) {
    beast::error_code ignored;
    sock.close(ignored);
    accept();
    return;
  }
  std::shared_ptr<ConnBase> conn;
  uint64_t id;
  if (opts.tls) {
    auto c = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
        this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *opts.tls), peer);
    {
      std::lock_guard lk(mu);
      id = ++nextID;
      conns[id] = c;
    }
    c->Start(id);
  } else {
    auto c = std::make_shared<Conn<beast::tcp_stream>>(this, beast::tcp_stream(std::move(sock)), peer);
    {
      std::lock_guard lk(mu);
      id = ++nextID;
      conns[id] = c;
    }
    c->Start(id);
  }
  accept();
}

HttpServer::HttpServer(ServerOptions opts, std::shared_ptr<Handler> handler)
    : impl_(std::make_shared<Impl>(std::move(opts), std::move(handler))) {}

HttpServer::~HttpServer() { Shutdown(std::chrono::milliseconds(0)); }

void HttpServer::Start() {
  auto& a = impl_->acceptor;
  const auto fail = [&](const beast::error_code& ec) {
    beast::error_code ignored;
    a.close(ignored);
    throw Error(fmt::format("listen tcp :{}: {}", impl_->opts.port, ec.message()), ErrorKind::Unavailable);
  };
  beast::error_code ec;
  auto addr = asio::ip::make_address(impl_->opts.host, ec);
  if (ec) throw Error(fmt::format("listen tcp {}: bad address", impl_->opts.host), ErrorKind::BadInput);
  tcp::endpoint ep(addr, impl_->opts.port);
  a.open(ep.protocol(), ec);
  if (ec && addr.is_v6() && addr.to_v6().is_unspecified()) {
    // A box without IPv6 still serves every IPv4 address.
    ep = tcp::endpoint(asio::ip::address_v4::any(), impl_->opts.port);
    ec.clear();
    a.open(ep.protocol(), ec);
  }
  if (ec) fail(ec);
  if (ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) fail(ec);
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  impl_->boundPort = a.local_endpoint().port();
  impl_->accept();
  for (int i = 0; i < std::max(1, impl_->opts.ioThreads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lk(s.mu);
    if (s.shutdownDone) return;
    s.shutdownDone = true;
    s.closing = true;
    for (auto& [id, w] : s.conns)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  asio::post(s.ioc, [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  });
  for (auto& c : live) c->CloseIfIdle();
  live.clear();
  {
    std::unique_lock lk(s.mu);
    s.cv.wait_for(lk, grace, [&] { return s.total == 0; });
  }
  s.stop.request_stop();
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
  s.threads.clear();
  s.quick.join();
  s.slow.join();
}

unsigned short HttpServer::Port() const { return impl_->boundPort; }
bool HttpServer::TLS() const { return impl_->opts.tls != nullptr; }
std::size_t HttpServer::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->total;
}

std::shared_ptr<asio::ssl::context> LoadTLS(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  try {
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->use_certificate_chain_file(certFile);
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem);
  } catch (const std::exception& e) {
    throw Error(fmt::format("tls: load key pair: {}", e.what()), ErrorKind::IO);
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) throw Error("tls: private key does not match certificate", ErrorKind::BadInput);
  return ctx;
}

}  // namespace brx::mgmt
