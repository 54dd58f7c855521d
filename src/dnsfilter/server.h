// The filtering DNS forwarder: answers blocked names itself and relays every other query
// unchanged to one upstream resolver, over UDP and TCP on one address (or to a DNS-over-TLS
// resolver over pooled connections, upstream_tls_pool.h). A few Asio threads serve every
// query; no thread per query, no cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/ctx.h"
#include "common/log.h"
#include "dnsfilter/config.h"
#include "dnsfilter/suffixes.h"
#include "dnsfilter/upstream_tls.h"
#include "dnsset/set.h"

namespace brx::dnsfilter {

class Server {
 public:
  // Called with each blocked question name (lower case, no trailing dot), from many
  // threads at once; the hit counters plug in here.
  using OnBlockFn = std::function<void(std::string_view domain)>;
  // The same for the blocked names of one batch of datagrams, handed over after the batch's
  // replies went out, each with what the domain set found for it (so that counting its feed
  // needs no second lookup). The views last for the call only.
  using OnBlockBatchFn = std::function<void(std::span<const dnsset::BlockedName> names)>;

  struct Options {
    // I/O threads, each with its own UDP socket on the port; 0: DefaultThreads().
    int threads = 0;
    // Forwarded queries waiting for the upstream, one socket each. At the bound a new one
    // takes the room of the oldest forward of the client holding the most (within it, of
    // the domain holding the most), which is answered SERVFAIL. 0: InFlightBound of the
    // open-file limit when serving starts.
    size_t max_in_flight = 0;
    // Client TCP connections open at once. At the cap a new connection pushes out the one
    // that has been waiting longest for its query; only when none is waiting is it closed.
    size_t max_tcp_connections = 256;
    // A client connection that sends nothing for this long before its query is complete
    // is closed.
    std::chrono::milliseconds tcp_idle_timeout = std::chrono::seconds(3);
    // Queries one client connection may have unanswered at once; its further queries are
    // read once one of those is answered.
    size_t tcp_queries_per_connection = 16;
    // An overloaded thread (below) that finds queries waiting behind each other in its UDP
    // socket and the one in hand older than this is behind: names to forward are answered
    // SERVFAIL until it has caught up, so blocked names never wait behind forwards. Names of
    // a zone that holds many forwards of the client go first; others only once they waited
    // shed_any_after.
    std::chrono::microseconds shed_after = std::chrono::milliseconds(2);
    std::chrono::microseconds shed_any_after = std::chrono::milliseconds(8);
    // A thread is overloaded once it has used this much CPU time of its own with its socket
    // never drained; one that merely lost the CPU for a while catches up in far less. It
    // stays overloaded while it runs at least a fifth of each 100 ms, and for 1 s after.
    std::chrono::microseconds overloaded_after = std::chrono::milliseconds(25);
    // A forward that waited this long in the socket is answered SERVFAIL at once, overloaded
    // or not: the upstream's own time limit would come on top of the wait.
    std::chrono::microseconds give_up_after = std::chrono::seconds(3);
    // The public suffix list the zones come from, read once as the server is made; without
    // it a zone is a name's last two labels.
    std::string public_suffix_list = std::string(kPublicSuffixList);
    // The CA bundle a DNS-over-TLS upstream's certificate is checked against.
    std::string tls_ca_file = std::string(kSystemCABundle);
  };

  // The upstream in use and, when it is DNS over TLS, how reaching it goes.
  struct UpstreamStatus {
    std::string upstream;    // as configured
    bool encrypted = false;  // DNS over TLS
    // Encrypted only: "connecting" (nothing learned yet), "ok", "failing".
    std::string state;
    std::string error;  // what failed, while failing
    std::chrono::system_clock::time_point since{};
  };

  struct Stats {
    uint64_t udp_queries = 0, tcp_queries = 0;
    uint64_t blocked = 0, forwarded = 0;
    uint64_t servfail = 0;         // forwards that failed or timed out, and overload answers
    uint64_t formerr = 0, dropped = 0;
    uint64_t mismatched = 0;       // upstream datagrams whose ID or question did not match
    uint64_t overloaded = 0;       // forwards shed and connections refused for the limits above
    uint64_t socket_errors = 0;    // read, accept and send errors the loops lived through
    uint64_t tcp_accepted = 0;     // client connections taken on
    uint64_t tcp_evicted = 0;      // idle client connections closed to make room for a new one
    uint64_t udp_receive_buffer = 0;  // bytes the kernel grants the listening UDP socket
    // Forwards answered SERVFAIL by the forwarder itself: shed (overloaded, at the in-flight
    // bound, or after give_up_after), failed (no route, refused, broken off, a mismatched
    // TCP answer) and timed out (the upstream silent for its time limit).
    uint64_t forwards_shed = 0, forwards_failed = 0, forwards_timed_out = 0;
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
  UpstreamStatus UpstreamState() const;

  // Takes the place of the OnBlock hook; to be called before ListenAndServe.
  void SetOnBlockBatch(OnBlockBatchFn fn);

  // Protection pause: until `until` every name is forwarded, blocked or not, and blocking
  // comes back by itself afterwards (as AdGuard Home's own pause ends). Resume ends it now.
  // Independent of SetConfig, so a configuration push never ends a pause.
  void PauseUntil(std::chrono::system_clock::time_point until);
  void Resume();
  // False while a pause holds.
  bool Blocking() const;

  // Binds UDP and TCP on address ("127.0.0.1:5356", "[::1]:0" for any port) and serves in
  // the background until ctx is cancelled or Stop is called; throws brx::Error when either
  // bind fails, leaving nothing open. Serves once per Server.
  void ListenAndServe(const Ctx& ctx, std::string_view address);

  // Closes both sockets and ends every query still in progress; idempotent.
  void Stop();

  // The bound port (useful after listening on port 0); 0 before ListenAndServe.
  uint16_t Port() const;
  // True from a successful ListenAndServe until the server stops.
  bool Serving() const;

  Stats GetStats() const;

  // The bound on forwards in flight in force (after ListenAndServe when derived).
  size_t InFlightLimit() const;

  struct Impl;  // defined in server.cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

// One I/O thread per core, at most 4: past that the upstream and the client are the limit.
size_t DefaultThreads();

// Forwards that may wait for the upstream at once within an open-file limit: a quarter of
// the limit (at least 256) stays for the rest of the process (applies, log files, NFLOG,
// the store), then come the TCP clients and the listening sockets; the rest, between 16
// and 2048, is for forwards.
size_t InFlightBound(uint64_t file_limit, size_t tcp_clients, size_t listen_sockets);

// The daemon and the build notes call it the forwarder.
using Forwarder = Server;

}  // namespace brx::dnsfilter
