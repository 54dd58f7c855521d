// The forwarder's inside, shared by its parts (server.cpp: configuration, one query's
// verdict and the life of the loops; udppath.cpp: the listening UDP sockets; tcpclient.cpp:
// client connections; exchange.cpp: forwards to the upstream). Included by those only.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "dnsfilter/budget.h"
#include "dnsfilter/limits.h"
#include "dnsfilter/message.h"
#include "dnsfilter/server.h"
#include "dnsfilter/suffixes.h"

namespace brx::dnsfilter {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

inline constexpr auto kRetryAfterSocketError = std::chrono::milliseconds(20);
inline constexpr size_t kMaxUdpMessage = 65536;  // larger than any datagram: nothing is ever cut
// Datagrams taken and answered per system call when the socket has a backlog; also the
// forwards started between two looks at the socket.
inline constexpr size_t kBatch = 32;
// Batches read at one wake, before and between the starts of the forwards they hold, before
// the thread gives its other work (answers from the upstream, TCP) a turn.
inline constexpr int kBatchesPerWake = 8;
// Forwards in flight under one domain from one client past which a thread that is behind
// sheds that domain's names first.
inline constexpr size_t kCrowdedZone = 8;

struct TlsUpstream;
class TlsPool;

// The upstream as the forwarding path needs it: numeric address when there is one.
struct Upstream {
  Config conf;
  std::optional<HostPort> target;              // nothing when the text is not host:port
  std::optional<asio::ip::address> numeric;    // set when the host is an IP address
  std::shared_ptr<TlsUpstream> tls;             // set for a tls:// upstream
};

std::optional<asio::ip::address> NumericAddress(const std::string& host);
// A client's address as the key its forwards are counted under (IPv4-mapped as IPv4).
std::string ClientKey(const asio::ip::address& a);
// Equal endpoints, with IPv4-mapped IPv6 counted as IPv4.
bool SameEndpoint(const asio::ip::address& a, uint16_t ap, const asio::ip::address& b, uint16_t bp);

// One set per I/O thread, each on its own cache lines: the threads never write a shared one.
struct alignas(64) Counters {
  std::atomic<uint64_t> udp_queries{0}, tcp_queries{0}, blocked{0}, forwarded{0}, servfail{0}, formerr{0},
      dropped{0}, mismatched{0}, overloaded{0}, socket_errors{0}, tcp_accepted{0}, tcp_evicted{0};
  // Forwards answered SERVFAIL by the forwarder: shed behind an overloaded socket, at the
  // in-flight bound, after waiting give_up_after; failed; timed out.
  std::atomic<uint64_t> shed_behind{0}, shed_at_limit{0}, shed_waited{0}, forwards_failed{0}, forwards_timed_out{0};
  // When this thread shed its first forward since the last overload line, and its last one
  // (steady clock, nanoseconds; 0: none).
  std::atomic<int64_t> first_shed{0}, last_shed{0};
};

inline void Count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

using ReplyFn = std::function<void(Bytes)>;  // an empty reply means: answer nothing

class TcpClient;
class Exchange;

// One I/O thread: its own event loop and its own UDP socket in the port's reuse-port
// group, so the kernel spreads clients over the threads and a blocked query never leaves
// the thread that read it. Everything on this loop runs on this thread only.
struct Worker {
  Worker();

  asio::io_context io;
  std::optional<udp::socket> sock;
  asio::steady_timer retry;
  std::thread thread;
  Counters stats;

  // The configuration as this thread last saw it, refreshed when the generation moves.
  std::shared_ptr<const Upstream> cfg;
  uint64_t cfg_seen = ~uint64_t{0};

  // This thread's hold on the domain set's table, refreshed with every batch and once a
  // second when idle (so an old table never outlives a build by long).
  std::optional<dnsset::Set::Reader> reader;
  asio::steady_timer freshen;
  dnsset::SuffixHashes hashes;
  dnsset::Match match;
  // The names blocked since the hook was last called, their storage reused.
  struct Blocked {
    std::string name;
    std::optional<dnsset::Match> match;
  };
  std::vector<Blocked> blocked;
  size_t blocked_count = 0;
  std::vector<dnsset::BlockedName> blocked_views;

  // Receive and send batches, reused for every datagram.
  Question q;
  std::unique_ptr<uint8_t[]> bufs;
  std::array<iovec, kBatch> riov{}, siov{};
  std::array<mmsghdr, kBatch> rmsg{}, smsg{};
  std::array<sockaddr_storage, kBatch> from{};
  // Receive times from the kernel, for telling how long a datagram waited.
  std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, kBatch> ctl{};
  std::array<Bytes, kBatch> out;
  // Where an upstream answer is read before its size is known.
  std::unique_ptr<uint8_t[]> answer{new uint8_t[kMaxUdpMessage]};
  // Forwards of the datagrams read, admitted but not yet started: only within one drain.
  std::deque<std::shared_ptr<Exchange>> queued;
  // This thread's connections to a DNS-over-TLS upstream (upstream_tls_pool.h).
  std::shared_ptr<TlsPool> tls;
  bool draining = false;
  size_t answers_since_drain = 0;

  // How busy the thread is, to tell overload from a thread that merely lost the CPU: the
  // socket not drained since the thread's CPU time was behind_cpu (nanoseconds); overloaded
  // until overloaded_until, extended while each window shows a fifth of it spent running.
  bool behind = false;
  int64_t behind_cpu = 0, window_cpu = 0;
  Clock::time_point overloaded_until{}, window_start{};
};

struct Server::Impl {
  Impl(std::shared_ptr<const dnsset::Set> s, OnBlockFn ob, LogFn l, Options o);
  ~Impl();

  std::shared_ptr<const dnsset::Set> set;
  OnBlockFn on_block;
  OnBlockBatchFn on_block_batch;
  LogFn log;
  ThrottledLog errors;
  Options opts;
  Counters accept_stats;  // the acceptor's, on worker 0 with no other writer of these
  PublicSuffixes suffixes;
  // What a name's forwards are counted under: its registrable domain.
  std::string_view Zone(std::string_view name) const { return suffixes.ZoneOf(name); }

  mutable std::shared_mutex cfg_mu;
  std::shared_ptr<const Upstream> cfg;
  std::atomic<uint64_t> cfg_gen{0};
  // Milliseconds since the epoch (system clock) until which nothing is blocked; 0: blocking.
  std::atomic<int64_t> paused_until_ms{0};
  bool Paused() const;

  // Declared before the loops: handlers still queued when they go release their slots on
  // destruction.
  ForwardBudget forwards;
  std::atomic<size_t> tcp_conns{0};
  size_t max_in_flight = 0;
  uint64_t udp_rcvbuf = 0;
  // Open client connections, oldest first, for choosing which idle one to close at the cap.
  std::mutex tcp_mu;
  std::list<std::weak_ptr<TcpClient>> tcp_clients;

  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // on worker 0's loop
  asio::steady_timer* accept_retry = nullptr;
  // Looks for the end of a burst of shed forwards once a second, on worker 0's loop.
  std::optional<asio::steady_timer> shed_watch;
  struct ShedCounts {
    uint64_t behind = 0, at_limit = 0, waited = 0;
    uint64_t Total() const { return behind + at_limit + waited; }
  } shed_reported;  // what the overload lines so far have told
  size_t next_tcp_worker = 0;
  std::optional<udp::endpoint> local;  // the bound UDP address, for the loop check

  std::mutex life_mu;
  bool serving = false, stopped = false;
  std::mutex wake_mu;
  std::condition_variable_any wake;
  std::jthread closer;

  // --- configuration (server.cpp) ---

  std::shared_ptr<const Upstream> Snapshot() const {
    std::shared_lock lock(cfg_mu);
    return cfg;
  }

  // The configuration for a query on w's thread: the shared lock only after a change.
  const std::shared_ptr<const Upstream>& Conf(Worker& w) const {
    if (cfg_gen.load(std::memory_order_acquire) != w.cfg_seen) {
      std::shared_lock lock(cfg_mu);
      w.cfg = cfg;
      w.cfg_seen = cfg_gen.load(std::memory_order_relaxed);
    }
    return w.cfg;
  }

  // Refuses an upstream that is this forwarder: the production address, or wherever this
  // one is bound.
  bool IsSelf(const Upstream& u) const;
  std::shared_ptr<const Upstream> MakeUpstream(Config conf) const;
  void Configure(Config conf);
  // w's pool for the TLS upstream u, made anew when the upstream changed (upstream_tls_pool.cpp).
  std::shared_ptr<TlsPool> TlsPoolFor(Worker& w, const Upstream& u);
  // Opens the first TLS connection on worker 0; life_mu held.
  void WarmTlsLocked();

  void Fault(Counters& c, std::string_view what, const std::error_code& ec);

  template <class F>
  void RetryLater(asio::steady_timer& timer, F again) {
    timer.expires_after(kRetryAfterSocketError);
    timer.async_wait([again](std::error_code ec) {
      if (!ec) again();
    });
  }

  // --- one query (server.cpp) ---

  enum class Outcome { kNothing, kReply, kForward };
  // Answers what needs no upstream into out; kForward leaves the question in w.q. A blocked
  // name waits in w.blocked for ReportBlocked.
  Outcome Decide(Worker& w, ByteView msg, Bytes& out);
  // Hands the names blocked since the last call to the hook.
  void ReportBlocked(Worker& w);
  // Takes a table a build swapped in since, once a second, on an idle thread too.
  void Freshen(Worker& w);

  // --- the listening UDP sockets (udppath.cpp) ---

  void ArmUdp(Worker& w);
  // Takes what the socket holds, a batch per call, and answers blocked and broken queries in
  // one send call per batch before any forward of the batch starts. Forwards start a batch at
  // a time with a look at the socket between, so that a blocked name waits for one batch of
  // forward starts at most.
  void DrainUdp(Worker& w);
  // One batch: the answers that need no upstream sent, forwards queued. False once the
  // socket holds no more.
  bool ReadBatch(Worker& w);
  // A forward has answered its client. Every kBatch of them the socket is drained in
  // between: a burst of upstream answers does not hold up the blocked names waiting there.
  void ForwardAnswered(Worker& w);
  void SendBatch(Worker& w, size_t count);
  void SendUdp(Worker& w, const udp::endpoint& to, const Bytes& reply);
  // Whether a datagram received at h's time is to be shed rather than forwarded, on a thread
  // that has a backlog.
  bool Late(const msghdr& h, const timespec& now, std::string_view client, std::string_view name);
  // Whether w, which has just read a full batch, is overloaded (Options::overloaded_after).
  bool Overloaded(Worker& w);
  // A forward of w's answered SERVFAIL to shed load; kind is its reason's counter.
  static void NoteShed(Worker& w, std::atomic<uint64_t>& kind);
  // Logs a burst of shedding once a second has passed without any.
  void WatchSheds();
  void ReportSheds();

  // --- client connections (tcpclient.cpp) ---

  void ArmAccept();
  bool EvictIdlest();
  void HandleTcp(Worker& w, ByteView msg, std::string_view client, ReplyFn reply);

  // --- forwards (exchange.cpp) ---

  // Forwards msg (its question in w.q) for client, the key of its address.
  void StartForward(Worker& w, ByteView msg, bool over_tcp, std::string_view client, ReplyFn reply);
  // The same over UDP, held in w.queued (its room in the budget taken) until StartQueued.
  void QueueForward(Worker& w, ByteView msg, std::string_view client, ReplyFn reply);
  // Starts up to most of w.queued, oldest first.
  void StartQueued(Worker& w, size_t most);

  // --- life (server.cpp) ---

  void RunThread(Worker& w);
  void Shutdown();
};

}  // namespace brx::dnsfilter
