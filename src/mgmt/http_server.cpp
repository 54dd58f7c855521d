#include "mgmt/http_server.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "common/error.h"
#include "mgmt/server_impl.h"

namespace brx::mgmt {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void Handler::OverLimit(const RequestHeader&, Response& res) const { TooLargeReply(res); }

bool Peer::Left() const {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

void TooLargeReply(Response& res) {
  res.result(http::status::payload_too_large);
  res.set(http::field::content_type, "application/json");
  res.body() = "{\"error\":\"request body too large\"}\n";
}

void ShuttingDownReply(Response& res) {
  res.result(http::status::service_unavailable);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::retry_after, kShutdownRetryAfter);
  res.body() = "{\"error\":\"shutting down\"}\n";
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
  // Small replies go out at once instead of waiting behind an unacknowledged segment (a TLS
  // session ticket) for the peer's delayed acknowledgement; accepted sockets inherit it.
  a.set_option(tcp::no_delay(true), ec);
  if (ec) fail(ec);
  a.listen(Impl::kListenBacklog, ec);
  if (ec) fail(ec);
  // The accept loop takes queued connections without waiting (see acceptQueued()).
  a.non_blocking(true, ec);
  if (ec) fail(ec);
  impl_->boundPort = a.local_endpoint().port();
  impl_->listenProtocol = ep.protocol();
  auto& s = *impl_;
  s.epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event lev{}, wev{};
  lev.events = wev.events = EPOLLIN;
  lev.data.u64 = Impl::kListenerEvent;
  wev.data.u64 = Impl::kWakeEvent;
  if (s.epollFd < 0 || s.wakeFd < 0 || ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, a.native_handle(), &lev) != 0 ||
      ::epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &wev) != 0)
    fail(beast::error_code(errno, boost::system::system_category()));
  // The I/O context makes its reactor (an epoll set and a timer: two descriptors) with its
  // first socket. Made now: the first hand-over may come while every descriptor is taken.
  try {
    tcp::socket first(s.ioc);
  } catch (const boost::system::system_error& e) {
    fail(e.code());
  }
  s.acceptThread = std::thread([this] { impl_->acceptLoop(); });
  for (int i = 0; i < std::max(1, impl_->opts.ioThreads); ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::Shutdown(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  if (s.closing.exchange(true)) return;
  // What no worker has taken yet would only start once the grace may be gone: refused now.
  s.refusePools();
  // The accept thread hands over the connections whose bytes have arrived and ends before
  // the ledger closes, so none of those is refused on its way to the I/O threads.
  if (s.acceptThread.joinable()) {
    const uint64_t one = 1;
    if (::write(s.wakeFd, &one, sizeof one) < 0) {
      // The counter cannot overflow from a single knock; nothing to do.
    }
    s.acceptThread.join();
  } else {
    beast::error_code ignored;
    s.acceptor.close(ignored);
  }
  std::vector<std::shared_ptr<ConnBase>> live;
  s.ledger.Close(live);
  for (auto& c : live) c->CloseIfIdle();
  live.clear();
  s.ledger.WaitEmpty(grace);
  // A handler that outlasts the grace is told to give up, and its reply (its fate) still
  // goes out before the connections close.
  s.stop.request_stop();
  if (s.runningInPools() > 0) s.ledger.WaitEmpty(s.opts.cancelledReplyTime);
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.threads)
    if (t.joinable()) t.join();
  s.threads.clear();
  s.joinPools();
}

unsigned short HttpServer::Port() const { return impl_->boundPort; }
bool HttpServer::TLS() const { return impl_->opts.tls != nullptr; }
std::size_t HttpServer::OpenConnections() const {
  return impl_->ledger.Total();
}

std::size_t HttpServer::WaitingConnections() const {
  return impl_->ledger.Waiting();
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
