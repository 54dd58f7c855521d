// A loopback TCP peer that writes its HTTP replies itself, piece by piece, for the client
// cases a server of whole replies cannot show: a body without a length, one that trickles
// in. Each connection's request header is read, then the reply function runs on that
// connection's own thread with the request target; send returns false once the client has
// gone or the peer stops (Stopping()).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brx::testing {

class StreamPeer {
 public:
  using Send = std::function<bool(std::string_view)>;
  using Reply = std::function<void(const std::string& target, const Send& send)>;

  explicit StreamPeer(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("stream peer: listen failed");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StreamPeer() { Stop(); }
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  void Stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Stopping() const { return stopping_; }
  int Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Waits up to 50 ms for fd to be readable, so a stop is seen promptly.
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 50) > 0;
  }

  void acceptLoop() {
    while (!stopping_) {
      if (!readable(fd_)) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!readable(c)) continue;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, size_t(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      // "GET /path HTTP/1.1"
      const size_t from = head.find(' ') + 1;
      const std::string target = head.substr(from, head.find(' ', from) - from);
      reply_(target, [this, c](std::string_view bytes) {
        while (!bytes.empty()) {
          if (stopping_) return false;
          const ssize_t n = ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          bytes.remove_prefix(size_t(n));
        }
        return true;
      });
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace brx::testing
