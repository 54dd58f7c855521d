// One management HTTP(S) server: an asynchronous Beast server on its own I/O threads, with a
// deadline on every phase of a connection (a body also keeps up a floor rate), body limits
// taken from the handler before a body is read, a cap on connections per client address,
// and request handlers on worker pools so that a slow handler never holds an I/O thread or
// a quick GET behind it (a request the handler answers without waiting is answered on the
// I/O thread). At the cap on all connections a new one makes room: of the address holding
// the most connections, the one that has waited longest without a request in progress
// (silent ones first, then those mid-handshake, without a complete header or still sending
// a body before sign-in) is closed for it. A request whose framing cannot be trusted is
// refused (framing.h). A connection is accepted and held by an accept thread of its own
// until its first byte arrives.
#pragma once

#include <utility>

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "mgmt/http.h"

namespace brx::mgmt {

struct ServerOptions {
  std::string host = "::";  // every address; falls back to 0.0.0.0 without IPv6
  unsigned short port = 0;  // 0: any free port (tests)
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // A body that falls below this rate once its first bodyRateGrace is over ends its
  // connection (0: only bodyTimeout holds).
  std::size_t bodyMinRate = 1024;  // bytes per second
  std::chrono::milliseconds bodyRateGrace = std::chrono::seconds(5);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // Once three quarters of maxConns are taken, the first byte of a connection (a TLS
  // handshake, a new or next request) has at most this long, so stalled ones go sooner.
  std::chrono::milliseconds crowdedFirstByteTimeout = std::chrono::seconds(1);
  std::size_t maxConnsPerAddress = 64;
  std::size_t maxConns = 1024;
  std::size_t headerLimit = 16 * 1024;
  int ioThreads = 2;
  int quickWorkers = 4;  // GET and HEAD
  int slowWorkers = 4;   // everything that may change the box
  // At a stop, once the grace has run out: how long the handlers still running, their
  // context cancelled, have to write their own reply before the connections close.
  std::chrono::milliseconds cancelledReplyTime = std::chrono::seconds(5);
  // The pools of Lane::SignIn and Lane::LongRead; 0: such requests go to the pool their
  // method picks. The sign-in pool has more threads than the API's sign-in lane holds (its
  // checks and its queue), so a sign-in always finds a thread that can refuse it at once.
  int signInWorkers = 56;
  int longReadWorkers = 2;
  // Not empty: sign-ins on this server are refused with this text (Peer::signInRefusal).
  std::string signInRefusal;
  // Lines of the server's own (accept failing for lack of descriptors, once per burst).
  LogFn log;
  // Set on every reply that lacks them, also the server's own error replies (413, 431).
  std::vector<std::pair<std::string, std::string>> replyHeaders;
};

class HttpServer {
 public:
  HttpServer(ServerOptions opts, std::shared_ptr<Handler> handler);
  ~HttpServer();  // Shutdown(0)
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts serving; throws brx::Error ("listen tcp :443: ...") when the
  // port cannot be had.
  void Start();
  // Stops accepting and closes the connections that have sent nothing of a request. A
  // request still waiting for a worker is refused at once (ShuttingDownReply), as is one
  // that arrives during the stop while every worker of its kind is busy. Every other
  // request whose bytes have begun to arrive (one still in the accept queue too) is served
  // and answered for up to grace; then the handlers still running are cancelled and have
  // cancelledReplyTime more to answer, every connection is closed and the threads waited
  // for. Safe to call more than once.
  void Shutdown(std::chrono::milliseconds grace);

  unsigned short Port() const;
  bool TLS() const;
  std::size_t OpenConnections() const;
  // Connections between requests: the ones the cap may close to make room.
  std::size_t WaitingConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Loads a PEM certificate chain and key into a server context with TLS 1.2 as the lowest
// version; throws brx::Error when either does not load or they do not match.
std::shared_ptr<boost::asio::ssl::context> LoadTLS(const std::string& certFile, const std::string& keyFile);

}  // namespace brx::mgmt
