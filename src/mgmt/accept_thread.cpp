// The accept thread of a management server: takes connections off the listener, admits them
// through the ledger, holds the silent ones on its own epoll set until their first byte (or
// their deadline) and hands those that speak to the I/O threads.
#include <utility>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mgmt/connection.h"

namespace brx::mgmt {

namespace {

std::string addressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

}  // namespace

HttpServer::Impl::~Impl() {
  closing = true;  // the members go from here on (see OnBurstEnd)
  for (const auto& [id, c] : silent) ::close(c.fd);
  if (epollFd >= 0) ::close(epollFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

HttpServer::Impl::FdBatch::~FdBatch() {
  for (int fd : fds) ::close(fd);
}

void HttpServer::Impl::acceptLoop() {
  std::vector<epoll_event> events(kAcceptBatch);
  while (true) {
    auto now = Clock::now();
    std::optional<Clock::time_point> next = acceptPausedUntil;
    if (acceptBurst && (!next || acceptBurst->last + kAcceptBurstQuiet < *next)) next = acceptBurst->last + kAcceptBurstQuiet;
    for (auto& q : deadlines)
      if (!q.empty() && (!next || q.front().first < *next)) next = q.front().first;
    int timeout = -1;
    if (next) timeout = static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
    const int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeout);
    bool stop = n < 0 && errno != EINTR;
    for (int i = 0; i < n; ++i) {
      const uint64_t what = events[static_cast<std::size_t>(i)].data.u64;
      if (what == kListenerEvent) {
        acceptQueued();
      } else if (what == kWakeEvent) {
        stop = true;
      } else {
        handOver(what);
      }
    }
    if (stop) {
      drainForStop();
      return;
    }
    now = Clock::now();
    if (acceptPausedUntil && *acceptPausedUntil <= now) {
      acceptPausedUntil.reset();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerEvent;
      ::epoll_ctl(epollFd, EPOLL_CTL_MOD, acceptor.native_handle(), &ev);
    }
    endAcceptBurst(now);
    expireSilent(now);
    flushCloses();
  }
}

// The stop: no more connections. A connection whose first bytes have arrived by now, one
// still in the accept queue included, is handed over to be served within the grace; those
// that have sent nothing are closed.
void HttpServer::Impl::drainForStop() {
  // A full queue at most, so a flood of new connections cannot hold the stop.
  for (int i = 0; i < kListenBacklog / kAcceptBatch && acceptQueued(); ++i) {
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : silent) ids.push_back(id);
  for (uint64_t id : ids) {
    if (BytesArrived(silent.at(id).fd)) handOver(id);
    else closeSilent(id);
  }
  // Closed here, not by the I/O threads: the stop may end those before they get to a batch.
  toClose.reset();
}

bool BytesArrived(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

// Takes what the accept queue holds, a batch at a time so that silent connections that
// begin to speak are handed over in between: true when a whole batch was taken (more may
// be queued).
bool HttpServer::Impl::acceptQueued() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      // Out of descriptors (or memory for them): pause briefly instead of spinning.
      acceptFailed(errno);
      acceptPausedUntil = Clock::now() + std::chrono::milliseconds(50);
      epoll_event ev{};
      ev.data.u64 = kListenerEvent;
      ::epoll_ctl(epollFd, EPOLL_CTL_MOD, acceptor.native_handle(), &ev);
      return false;
    }
    tcp::endpoint remote;
    if (len > remote.capacity()) {
      ::close(fd);
      continue;
    }
    std::memcpy(remote.data(), &sa, len);
    remote.resize(len);
    onAccept(fd, remote);
  }
  return true;
}

void HttpServer::Impl::acceptFailed(int err) {
  const auto now = Clock::now();
  if (acceptBurst) {
    ++acceptBurst->failures;
    acceptBurst->last = now;
    return;
  }
  acceptBurst = AcceptBurst{now, now, 1};
  if (opts.log)
    opts.log(fmt::format("API :{}: cannot accept connections: {} \xe2\x80\x94 new ones wait until descriptors are free",
                         boundPort, std::strerror(err)));
}

void HttpServer::Impl::endAcceptBurst(Clock::time_point now) {
  if (!acceptBurst || now - acceptBurst->last < kAcceptBurstQuiet) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(acceptBurst->last - acceptBurst->first);
  if (opts.log)
    opts.log(fmt::format("API :{}: accepting again after {} failed accepts in {} ms", boundPort, acceptBurst->failures,
                         took.count()));
  acceptBurst.reset();
}

void HttpServer::Impl::onAccept(int fd, const tcp::endpoint& remote) {
  Peer peer{addressText(remote.address()), remote.port(), opts.tls != nullptr,
            opts.signInRefusal.empty() ? nullptr : &opts.signInRefusal, fd};
  std::vector<std::shared_ptr<ConnBase>> victims;
  std::vector<uint64_t> heldVictims;
  const uint64_t id = ledger.Admit(peer.address, victims, heldVictims);
  for (auto& v : victims) v->Evict();
  for (uint64_t v : heldVictims) closeSilent(v);
  if (id == 0) {
    ::close(fd);
    return;
  }
  const auto normal = opts.tls ? opts.handshakeTimeout : opts.headerTimeout;
  const auto timeout = firstByteTimeout(normal);
  const auto deadline = Clock::now() + timeout;
  epoll_event ev{};
  // Once: the first event hands it over, and one closed to make room stays quiet until
  // the I/O threads have closed its descriptor.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    ledger.Release(peer.address, id);
    return;
  }
  silent.emplace(id, Silent{fd, std::move(peer), deadline});
  deadlines[timeout == normal ? 0 : 1].emplace_back(deadline, id);
}

void HttpServer::Impl::expireSilent(Clock::time_point now) {
  for (auto& q : deadlines) {
    while (!q.empty() && q.front().first <= now) {
      closeSilent(q.front().second);
      q.pop_front();
    }
  }
}

// Closes a silent connection (one already gone is skipped) and frees its slot.
void HttpServer::Impl::closeSilent(uint64_t id) {
  auto it = silent.find(id);
  if (it == silent.end()) return;
  if (!toClose) toClose = std::make_shared<FdBatch>();
  toClose->fds.push_back(it->second.fd);  // its end leaves the epoll set with it
  const std::string addr = std::move(it->second.peer.address);
  silent.erase(it);
  ledger.Release(addr, id);
}

// A silent connection has bytes to read (or its peer hung up): it becomes a connection of
// the I/O threads, its deadline unchanged.
void HttpServer::Impl::handOver(uint64_t id) {
  auto it = silent.find(id);
  if (it == silent.end()) return;
  Silent c = std::move(it->second);
  silent.erase(it);
  ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
  // Nothing here may throw out of the accept thread (that would end the process): a
  // connection that cannot be set up (no memory) is closed instead.
  const std::string address = c.peer.address;
  std::optional<tcp::socket> sock;
  beast::error_code ec;
  try {
    sock.emplace(asio::make_strand(ioc));
    sock->assign(listenProtocol, c.fd, ec);
  } catch (const std::exception&) {
    ec = asio::error::no_memory;
  }
  if (ec) {
    if (!sock || !sock->is_open()) ::close(c.fd);
    ledger.Release(address, id);
    return;
  }
  const auto start = [&](auto conn) {
    if (ledger.Attach(id, conn)) asio::post(conn->Executor(), [conn, deadline = c.deadline] { conn->Start(deadline); });
  };
  bool made = false;  // from then on the connection closes its socket and frees its slot itself
  try {
    if (opts.tls) {
      auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(this, std::move(*sock), std::move(c.peer), id);
      made = true;
      start(std::move(conn));
    } else {
      auto conn = std::make_shared<Conn<beast::tcp_stream>>(this, std::move(*sock), std::move(c.peer), id);
      made = true;
      start(std::move(conn));
    }
  } catch (const std::exception&) {
    if (!made) ledger.Release(address, id);  // the socket closes with sock
  }
}

}  // namespace brx::mgmt
