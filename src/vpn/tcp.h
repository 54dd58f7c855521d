// TCP for the pairing exchange: a connection whose every read and write honours a Ctx
// (cancellation and one overall deadline), a dial with its own time-out, and a listener
// that another thread may close while an accept is waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/ctx.h"
#include "vpn/stream.h"

namespace brx::vpn {

class TcpConn : public Stream {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads and writes from now on end with an error once ctx is cancelled or its deadline
  // passes ("i/o timeout"); set it once for one deadline over the whole exchange.
  void SetCtx(Ctx ctx) { ctx_ = std::move(ctx); }
  size_t Read(void* p, size_t n) override;
  void Write(const void* p, size_t n) override;
  // "host:port" of the other end ("[v6]:port" for IPv6); "" when unknown.
  std::string RemoteAddress() const;
  void Close();

 private:
  int fd_;
  Ctx ctx_;
};

// Connects to "host:port" or "[v6-host]:port" (names are resolved) within ctx. Throws
// brx::Error("dial tcp <address>: <reason>").
std::unique_ptr<TcpConn> DialTcp(const Ctx& ctx, const std::string& address);

class TcpListener {
 public:
  // Listens on every address (IPv6 and IPv4) at port; 0 picks a free port. Throws
  // brx::Error("listen tcp :<port>: <reason>").
  static std::unique_ptr<TcpListener> Listen(uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  uint16_t Port() const { return port_; }
  // The next connection. Throws brx::Error when ctx ends or the listener is closed.
  std::unique_ptr<TcpConn> Accept(const Ctx& ctx = {});
  // Frees the port at once and wakes every waiting Accept; safe from any thread.
  void Close();

 private:
  TcpListener(int fd, int wake_fd, uint16_t port) : fd_(fd), wake_fd_(wake_fd), port_(port) {}

  std::mutex mu_;
  std::condition_variable idle_;
  int fd_;
  int wake_fd_;
  uint16_t port_;
  int waiting_ = 0;
  bool closed_ = false;
};

}  // namespace brx::vpn
