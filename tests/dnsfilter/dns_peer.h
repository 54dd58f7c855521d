// Test peers for the forwarder: hand-built queries, a blocking UDP/TCP client, and a small
// upstream server on loopback whose behaviour a test chooses.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brx::dnsfilter::testpeer {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

inline Bytes EncodeName(const std::string& name) {
  Bytes out;
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A standard recursive query; with edns an OPT record (4096 bytes) follows the question.
inline Bytes Query(uint16_t id, const std::string& name, uint16_t type = 1, bool edns = false) {
  Bytes b;
  Put16(b, id);
  b.push_back(0x01);  // RD
  b.push_back(0x00);
  Put16(b, 1);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, edns ? 1 : 0);
  Bytes n = EncodeName(name);
  b.insert(b.end(), n.begin(), n.end());
  Put16(b, type);
  Put16(b, 1);
  if (edns) {
    const uint8_t opt[] = {0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), std::begin(opt), std::end(opt));
  }
  return b;
}

// A query whose EDNS record advertises payload bytes.
inline Bytes QueryEdns(uint16_t id, const std::string& name, uint16_t payload, uint16_t type = 1) {
  Bytes b = Query(id, name, type, true);
  b[b.size() - 11 + 3] = static_cast<uint8_t>(payload >> 8);
  b[b.size() - 11 + 4] = static_cast<uint8_t>(payload);
  return b;
}

// An answer to q with `records` A records (16 bytes each) and, when optOptions is set, an
// EDNS record (payload 1232, DO set, extended rcode 1) carrying one option of that many bytes.
inline Bytes LargeAnswer(const Bytes& q, size_t records, std::optional<uint16_t> optOptions = std::nullopt) {
  size_t p = 12;
  while (p < q.size() && q[p] != 0) p += 1 + q[p];
  Bytes r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(p + 5));
  r[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));
  r[3] = 0x80;
  r[6] = static_cast<uint8_t>(records >> 8);
  r[7] = static_cast<uint8_t>(records);
  r[8] = r[9] = 0;
  r[10] = 0;
  r[11] = optOptions ? 1 : 0;
  for (size_t i = 0; i < records; ++i) {
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 10, static_cast<uint8_t>(i >> 16),
                          static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    r.insert(r.end(), std::begin(rr), std::end(rr));
  }
  if (optOptions) {
    const uint16_t rdlen = static_cast<uint16_t>(4 + *optOptions);
    const uint8_t opt[] = {0, 0, 41, 0x04, 0xd0, 1, 0, 0x80, 0, static_cast<uint8_t>(rdlen >> 8),
                           static_cast<uint8_t>(rdlen), 0, 12, static_cast<uint8_t>(*optOptions >> 8),
                           static_cast<uint8_t>(*optOptions)};  // owner, type, size, TTL, rdlen, option 12 (padding)
    r.insert(r.end(), std::begin(opt), std::end(opt));
    r.insert(r.end(), *optOptions, 0);
  }
  return r;
}

inline uint16_t Be16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline int Rcode(const Bytes& b) { return b[3] & 0x0f; }
inline uint16_t AnCount(const Bytes& b) { return Be16(b, 6); }
inline uint16_t ArCount(const Bytes& b) { return Be16(b, 10); }

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd < 0) throw std::runtime_error("socket failed");
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

inline bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// One datagram out, the first datagram back (nothing on time-out).
inline std::optional<Bytes> AskUdp(uint16_t port, const Bytes& msg, std::chrono::milliseconds timeout = std::chrono::seconds(8)) {
  Fd s(::socket(AF_INET, SOCK_DGRAM, 0));
  auto to = Loopback(port);
  ::sendto(s.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (!Readable(s.get(), timeout)) return std::nullopt;
  Bytes buf(65536);
  const ssize_t n = ::recv(s.get(), buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

inline bool ReadFull(int fd, uint8_t* p, size_t n, std::chrono::milliseconds timeout) {
  while (n > 0) {
    if (!Readable(fd, timeout)) return false;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A TCP connection to the forwarder for length-prefixed exchanges.
class TcpConn {
 public:
  explicit TcpConn(uint16_t port) : s_(::socket(AF_INET, SOCK_STREAM, 0)) {
    auto to = Loopback(port);
    if (::connect(s_.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
  }
  void SendRaw(const Bytes& b) { ::send(s_.get(), b.data(), b.size(), MSG_NOSIGNAL); }
  void Send(const Bytes& msg) {
    Bytes framed;
    Put16(framed, static_cast<uint16_t>(msg.size()));
    framed.insert(framed.end(), msg.begin(), msg.end());
    SendRaw(framed);
  }
  std::optional<Bytes> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    uint8_t len[2];
    if (!ReadFull(s_.get(), len, 2, timeout)) return std::nullopt;
    Bytes b(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!ReadFull(s_.get(), b.data(), b.size(), timeout)) return std::nullopt;
    return b;
  }
  // Ends this side's sending (a FIN), as a client does once it has sent all it asks.
  void ShutdownWrite() { ::shutdown(s_.get(), SHUT_WR); }
  // True when the peer closed the connection (EOF) within the time-out.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    if (!Readable(s_.get(), timeout)) return false;
    uint8_t c;
    return ::recv(s_.get(), &c, 1, 0) == 0;
  }

 private:
  Fd s_;
};

inline std::optional<Bytes> AskTcp(uint16_t port, const Bytes& msg, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  TcpConn c(port);
  c.Send(msg);
  return c.Receive(timeout);
}

// Runs body on a thread of its own in a fresh network namespace with lo up; whatever the
// body starts (threads, child processes) lives in that namespace. Returns what failed in
// making it ("" once the body ran).
inline std::string InNamespace(const std::function<void()>& body) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    Fd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (::ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) {
      failure = "lo up failed";
      return;
    }
    body();
  }).join();
  return failure;
}

// The answer a FakeUpstream gives: the query turned into a response with a marker
// record nobody else would build, so a test can tell the bytes came from here.
inline Bytes MarkedAnswer(const Bytes& q) {
  Bytes r = q;
  r[2] |= 0x80;
  r[3] = 0x80;
  r[7] = 1;  // one answer; any additional records of the query stay as they were
  // The answer record must follow the question: rebuild from header plus question.
  size_t p = 12;
  while (p < r.size() && r[p] != 0) p += 1 + r[p];
  p += 5;
  r.resize(std::min(p, r.size()));
  r[10] = r[11] = 0;
  const uint8_t rr[] = {0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x0e, 0x10, 0x00, 0x04, 198, 51, 100, 42};
  r.insert(r.end(), std::begin(rr), std::end(rr));
  return r;
}

// An upstream on a loopback port, UDP and TCP. The reply function maps a query to the
// datagrams to send back (none: stay silent).
class FakeUpstream {
 public:
  using ReplyFn = std::function<std::vector<Bytes>(const Bytes&)>;

  explicit FakeUpstream(ReplyFn reply = [](const Bytes& q) { return std::vector<Bytes>{MarkedAnswer(q)}; })
      : reply_(std::move(reply)), udp_(::socket(AF_INET, SOCK_DGRAM, 0)), tcp_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The kernel picks a free UDP port; its TCP twin may be taken by someone else, so try
    // again with a fresh pair until both sides are ours.
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) {
        udp_.Reset(::socket(AF_INET, SOCK_DGRAM, 0));
        tcp_.Reset(::socket(AF_INET, SOCK_STREAM, 0));
      }
      auto any = Loopback(0);
      if (::bind(udp_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) throw std::runtime_error("bind");
      socklen_t len = sizeof any;
      ::getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&any), &len);
      port_ = ntohs(any.sin_port);
      int one = 1;
      ::setsockopt(tcp_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto same = Loopback(port_);
      if (::bind(tcp_.get(), reinterpret_cast<sockaddr*>(&same), sizeof same) == 0) break;
      if (attempt == 50) throw std::runtime_error("bind tcp");
    }
    ::listen(tcp_.get(), 64);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    thread_.join();
  }

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }
  Bytes last_query() {
    std::lock_guard l(mu_);
    return last_;
  }
  // Replies sent, in order, for comparing with what the client got.
  std::vector<Bytes> sent() {
    std::lock_guard l(mu_);
    return sent_;
  }

 private:
  std::vector<Bytes> Reply(const Bytes& q) {
    queries_++;
    auto out = reply_(q);
    std::lock_guard l(mu_);
    last_ = q;
    sent_.insert(sent_.end(), out.begin(), out.end());
    return out;
  }

  void Serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        Bytes buf(65536);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(udp_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          buf.resize(static_cast<size_t>(n));
          for (const auto& r : Reply(buf))
            ::sendto(udp_.get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      if (p[1].revents & POLLIN) {
        Fd c(::accept(tcp_.get(), nullptr, nullptr));
        uint8_t len[2];
        if (!ReadFull(c.get(), len, 2, std::chrono::seconds(2))) continue;
        Bytes q(static_cast<size_t>(len[0] << 8 | len[1]));
        if (!ReadFull(c.get(), q.data(), q.size(), std::chrono::seconds(2))) continue;
        auto replies = Reply(q);
        if (replies.empty()) {
          // Silent: hold the connection open until the forwarder gives up.
          while (!stop_ && !Readable(c.get(), std::chrono::milliseconds(50))) {
          }
          continue;
        }
        for (const auto& r : replies) {
          Bytes framed;
          Put16(framed, static_cast<uint16_t>(r.size()));
          framed.insert(framed.end(), r.begin(), r.end());
          ::send(c.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
    }
  }

  ReplyFn reply_;
  Fd udp_, tcp_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  Bytes last_;
  std::vector<Bytes> sent_;
  std::thread thread_;
};

}  // namespace brx::dnsfilter::testpeer
