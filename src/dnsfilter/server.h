// The filtering DNS forwarder: answers blocked names itself and relays every other query
// unchanged to one upstream resolver, over UDP and TCP on one address. A few Asio threads
// serve every query; no thread per query, no cache, no pooled upstream connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/ctx.h"
#include "common/log.h"
#include "dnsfilter/config.h"
#include "dnsset/set.h"

namespace brx::dnsfilter {

class Server {
 public:
  // Called with each blocked question name (lower case, no trailing dot), from many
  // threads at once; the hit counters plug in here.
  using OnBlockFn = std::function<void(std::string_view domain)>;

  struct Options {
    int threads = 2;
    // Forwarded queries waiting for the upstream; beyond this a query gets SERVFAIL at
    // once instead of another socket.
    size_t max_in_flight = 2048;
    // Client TCP connections open at once; beyond this new ones are closed at once.
    size_t max_tcp_connections = 256;
  };

  struct Stats {
    uint64_t udp_queries = 0, tcp_queries = 0;
    uint64_t blocked = 0, forwarded = 0;
    uint64_t servfail = 0;         // forwards that failed or timed out, and overload answers
    uint64_t formerr = 0, dropped = 0;
    uint64_t mismatched = 0;       // upstream datagrams whose ID or question did not match
    uint64_t overloaded = 0;       // queries or connections refused for the limits above
    uint64_t socket_errors = 0;    // read, accept and send errors the loops lived through
  };

  // set may be null (nothing blocked); it is read on every query and rebuilt elsewhere.
  Server(std::shared_ptr<const dnsset::Set> set, OnBlockFn on_block, LogFn log);
  Server(std::shared_ptr<const dnsset::Set> set, OnBlockFn on_block, LogFn log, Options opts);
  ~Server();  // stops serving
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes effect with the next query. ipv4 is kept only when it is an IPv4 address (also
  // IPv4-mapped); upstream goes through NormalizeUpstream, and an upstream that is this
  // forwarder itself is refused with a log line in favour of kDefaultUpstream.
  void SetConfig(bool nxdomain, std::string_view ipv4, std::string_view upstream);
  Config Conf() const;

  // Binds UDP and TCP on address ("127.0.0.1:5356", "[::1]:0" for any port) and serves in
  // the background until ctx is cancelled or Stop is called; throws brx::Error when either
  // bind fails, leaving nothing open. Serves once per Server.
  void ListenAndServe(const Ctx& ctx, std::string_view address);

  // Closes both sockets and ends every query still in progress; idempotent.
  void Stop();

  // The bound port (useful after listening on port 0); 0 before ListenAndServe.
  uint16_t Port() const;

  Stats GetStats() const;

  struct Impl;  // defined in server.cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

// The daemon and the build notes call it the forwarder.
using Forwarder = Server;

}  // namespace brx::dnsfilter
