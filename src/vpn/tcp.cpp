/*
 * Provides TCP for pairing on non-blocking sockets. Every wait goes through WaitFd, which polls
 * the socket together with an eventfd signalled by the Ctx's stop request and, for a listener, the
 * listener's own wake eventfd. TcpConn checks its Ctx before each recv or send, retries EINTR and
 * waits only on EAGAIN, so one deadline bounds the whole exchange. DialTcp resolves the address
 * and tries each result with ConnectOne, keeping the last failure for its error.
 * TcpListener::Accept drops its mutex while polling and counts itself in waiting_; Close marks the
 * listener closed, signals the wake eventfd and waits for that count to reach zero before closing
 * the socket.
 */
#include "vpn/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stop_token>

#include "common/error.h"

namespace brx::vpn {

namespace {

// kWoken means the extra wake descriptor fired; kReady means fd is ready or poll itself failed.
enum class Wait { kReady, kTimeout, kCancelled, kWoken };

// Waits until fd has events, ctx ends, or wake_fd becomes readable. A stop request
// wakes the poll through an eventfd, so cancellation does not wait for a time slice.
Wait WaitFd(int fd, short events, const Ctx& ctx, int wake_fd = -1) {
  // A fresh eventfd is made on each call, and only when the Ctx can be stopped at all; otherwise
  // stop_fd stays -1 and poll skips that slot.
  int stop_fd = -1;
  if (ctx.Stop().stop_possible()) stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto signal = [stop_fd] {
    uint64_t one = 1;
    if (stop_fd >= 0) (void)!::write(stop_fd, &one, sizeof one);
  };
  Wait result = Wait::kTimeout;
  {
    // std::stop_callback runs signal at once if a stop was already requested, and otherwise in the
    // thread that requests it. The inner block destroys it before stop_fd is closed, so signal
    // never writes to a closed descriptor.
    std::optional<std::stop_callback<decltype(signal)>> cb;
    if (stop_fd >= 0) cb.emplace(ctx.Stop(), signal);
    for (;;) {
      if (ctx.Cancelled()) {
        result = Wait::kCancelled;
        break;
      }
      int timeout_ms = -1;
      if (auto left = ctx.Remaining()) {
        if (*left <= Ctx::Clock::duration::zero()) {
          result = Wait::kTimeout;
          break;
        }
        // Rounded up, so 0.4 ms left waits 1 ms instead of 0, which would spin. The wait is capped
        // at 60000 ms, after which the loop reads Remaining again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
        timeout_ms = ms > 60000 ? 60000 : static_cast<int>(ms);
      }
      pollfd pfd[3] = {{fd, events, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int rc = ::poll(pfd, 3, timeout_ms);  // negative fds are ignored by poll
      if (rc < 0) {
        if (errno == EINTR) continue;
        result = Wait::kReady;  // let the caller's own call report the error
        break;
      }
      if (rc == 0) continue;  // re-check the deadline
      // Wake is checked before stop, and stop before readiness, so a closed listener or a
      // cancelled Ctx wins over a socket that is also ready.
      if (pfd[2].revents) {
        result = Wait::kWoken;
        break;
      }
      if (pfd[1].revents) {
        result = Wait::kCancelled;
        break;
      }
      if (pfd[0].revents) {
        result = Wait::kReady;
        break;
      }
    }
  }
  if (stop_fd >= 0) ::close(stop_fd);
  return result;
}

// Any Wait other than kCancelled reads as a time-out.
std::string WaitError(Wait w) { return w == Wait::kCancelled ? "operation was canceled" : "i/o timeout"; }

std::string Errno(int e) { return std::strerror(e); }

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    // sockaddr_storage is reinterpreted as the family's own struct, chosen by ss_family.
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    // IPv4 peers accepted on the dual-stack listener arrive as IPv4-mapped IPv6 addresses; their
    // last 4 bytes are printed as plain IPv4, without brackets.
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
      return fmt::format("{}:{}", buf, ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a.sin6_port));
  }
  return "";
}

// The exchange is small frames, each answered by the peer: send each at once instead of
// holding it for the acknowledgement of the one before.
int NoDelay(int fd) {
  // The setsockopt result is ignored; the fd is returned so callers can wrap the call around a
  // fresh descriptor.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// "host:port" or "[host]:port" into its parts.
bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
  // "[::1]:51820" gives host "::1" and port "51820"; the closing bracket must be followed by ':'.
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.find(':');
    // Exactly one colon is required, so an unbracketed IPv6 literal is refused rather than split
    // at one of its own colons.
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // An empty host is allowed and passed to getaddrinfo as null; an empty port is not.
  return !port.empty();
}

// One connect attempt; returns the connected fd or throws with the reason alone.
int ConnectOne(const Ctx& ctx, const addrinfo* ai) {
  // The socket is non-blocking from the start, so connect returns EINPROGRESS instead of blocking
  // past the Ctx.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) throw Error("socket: " + Errno(errno));
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return NoDelay(fd);
  if (errno != EINPROGRESS) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    throw Error("connect: " + Errno(e));
  }
  Wait w = WaitFd(fd, POLLOUT, ctx);
  if (w != Wait::kReady) {
    ::close(fd);
    throw Error(WaitError(w));
  }
  // Writability only says the attempt finished; SO_ERROR gives its outcome, 0 for connected.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    throw Error("connect: " + Errno(err));
  }
  return NoDelay(fd);
}

}  // namespace

TcpConn::~TcpConn() { Close(); }

void TcpConn::Close() {
  // Setting fd_ to -1 makes a second Close or the destructor do nothing, and makes later Read and
  // Write fail with the closed-connection message.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string TcpConn::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns "" on a closed connection or when getpeername fails; the error messages below include
  // this text.
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

size_t TcpConn::Read(void* p, size_t n) {
  auto fail = [&](const std::string& why) -> Error { return Error(fmt::format("read tcp {}: {}", RemoteAddress(), why)); };
  if (fd_ < 0) throw fail("use of closed network connection");
  for (;;) {
    // A passed deadline fails the call even when data is waiting: one limit for the whole exchange.
    if (ctx_.Done()) throw fail(WaitError(ctx_.Cancelled() ? Wait::kCancelled : Wait::kTimeout));
    ssize_t r = ::recv(fd_, p, n, 0);
    // recv's 0 at end of stream is returned as is, matching the Stream contract that ReadFull
    // relies on.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw fail(Errno(errno));
    Wait w = WaitFd(fd_, POLLIN, ctx_);
    if (w != Wait::kReady) throw fail(WaitError(w));
  }
}

void TcpConn::Write(const void* p, size_t n) {
  auto fail = [&](const std::string& why) -> Error { return Error(fmt::format("write tcp {}: {}", RemoteAddress(), why)); };
  if (fd_ < 0) throw fail("use of closed network connection");
  const auto* b = static_cast<const char*>(p);
  size_t done = 0;
  while (done < n) {
    if (ctx_.Done()) throw fail(WaitError(ctx_.Cancelled() ? Wait::kCancelled : Wait::kTimeout));
    // MSG_NOSIGNAL makes a peer that has gone away fail with an error instead of raising SIGPIPE.
    // A partial send advances done and the loop continues.
    ssize_t r = ::send(fd_, b + done, n - done, MSG_NOSIGNAL);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw fail(Errno(errno));
    Wait w = WaitFd(fd_, POLLOUT, ctx_);
    if (w != Wait::kReady) throw fail(WaitError(w));
  }
}

std::unique_ptr<TcpConn> DialTcp(const Ctx& ctx, const std::string& address) {
  auto fail = [&](const std::string& why) -> Error { return Error(fmt::format("dial tcp {}: {}", address, why)); };
  std::string host, port;
  if (!SplitAddress(address, host, port)) throw fail("invalid address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV requires the port to be a number, and AI_ADDRCONFIG returns only the families
  // configured on this host.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // With EAI_SYSTEM the cause is in errno; every other code has its own gai_strerror text.
  if (rc != 0) throw fail(fmt::format("lookup {}: {}", host, rc == EAI_SYSTEM ? Errno(errno) : ::gai_strerror(rc)));
  // Owns the result list, so it is freed on every return and throw.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
  std::string last = "no addresses";
  // Addresses are tried in resolver order and the first connection wins. A finished Ctx stops the
  // loop, so later addresses are not tried. last holds the final attempt's error, or stays "no
  // addresses" when the list is empty.
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    try {
      auto conn = std::make_unique<TcpConn>(ConnectOne(ctx, ai));
      return conn;
    } catch (const Error& e) {
      last = e.what();
      if (ctx.Done()) break;
    }
  }
  throw fail(last);
}

std::unique_ptr<TcpListener> TcpListener::Listen(uint16_t port) {
  auto fail = [&](const std::string& why) -> Error { return Error(fmt::format("listen tcp :{}: {}", port, why)); };
  // One IPv6 socket with IPV6_V6ONLY off takes both families. Only when no IPv6 socket can be made
  // does it fall back to IPv4 alone.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail("socket: " + Errno(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A listen failure is also reported under "bind:".
  if (rc != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    throw fail("bind: " + Errno(e));
  }
  // getsockname gives the port actually bound, which differs from port when 0 asked for any free
  // port.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  // The wake eventfd lets Close interrupt an Accept blocked in poll.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    throw fail("eventfd: " + Errno(e));
  }
  // The constructor is private, so a listener only exists with both descriptors open.
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, bound));
}

TcpListener::~TcpListener() {
  // Close returns only when no Accept is inside WaitFd, so closing wake_fd_ after it does not pull
  // the descriptor from under a poll.
  Close();
  ::close(wake_fd_);
}

void TcpListener::Close() {
  std::unique_lock lk(mu_);
  // Repeat calls return at once, so only the first one writes to the wake eventfd.
  if (closed_) return;
  closed_ = true;
  // The eventfd is never read back, so it stays readable. From then on every WaitFd on it returns
  // kWoken at once, and each Accept loops back to the closed_ check.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // The fd is closed only once no Accept is inside poll on it, so it is never reused under one.
  idle_.wait(lk, [&] { return waiting_ == 0; });
  ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<TcpConn> TcpListener::Accept(const Ctx& ctx) {
  auto fail = [&](const std::string& why) -> Error { return Error(fmt::format("accept tcp :{}: {}", port_, why)); };
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) throw fail("use of closed network connection");
    // accept4 runs with mu_ held, so it never races Close on fd_. The new socket is made
    // non-blocking because TcpConn waits through poll.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpConn>(NoDelay(fd));
    int e = errno;
    // A connection that vanished before we took it is not the listener's failure.
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) throw fail(Errno(e));
    // Counted under mu_ before unlocking, so Close sees this Accept and waits for it; listen_fd is
    // copied for use while the lock is released.
    ++waiting_;
    int listen_fd = fd_;
    lk.unlock();
    Wait w = WaitFd(listen_fd, POLLIN, ctx, wake_fd_);
    lk.lock();
    --waiting_;
    // The last waiter to leave wakes a Close blocked on idle_.
    if (waiting_ == 0) idle_.notify_all();
    // kWoken and kReady both loop: after Close the loop throws at the closed_ check, otherwise
    // accept4 is tried again.
    if (w == Wait::kTimeout || w == Wait::kCancelled) throw fail(WaitError(w));
  }
}

}  // namespace brx::vpn
