#include "dnsfilter/server.h"

#include <fmt/format.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

#include <asio.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/rlimit.h"
#include "dnsfilter/query.h"

namespace brx::dnsfilter {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kUdpForwardTimeout = 4s;
constexpr auto kTcpConnectTimeout = 4s;
constexpr auto kTcpForwardTimeout = 6s;
constexpr auto kTcpClientTimeout = 10s;
constexpr auto kRetryAfterSocketError = 20ms;
constexpr size_t kMaxUdpMessage = 65536;  // larger than any datagram: nothing is ever cut
// A burst from AdGuard Home outruns the default 208 KiB in well under a second.
constexpr int kUdpReceiveBuffer = 8 * 1024 * 1024;
constexpr size_t kMinInFlight = 16, kMaxInFlight = 2048, kMinReserve = 256;
constexpr size_t kMaxDefaultThreads = 4;

// Root may go past rmem_max; otherwise take what the plain option grants. Returns what the
// kernel granted.
uint64_t RaiseReceiveBuffer(int fd) {
  int size = kUdpReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int got = 0;
  socklen_t len = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
  return static_cast<uint64_t>(got);
}

// The upstream as the forwarding path needs it: numeric address when there is one.
struct Upstream {
  Config conf;
  std::optional<HostPort> target;              // nothing when the text is not host:port
  std::optional<asio::ip::address> numeric;    // set when the host is an IP address
};

std::optional<asio::ip::address> NumericAddress(const std::string& host) {
  std::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

// Equal endpoints, with IPv4-mapped IPv6 counted as IPv4.
bool SameEndpoint(const asio::ip::address& a, uint16_t ap, const asio::ip::address& b, uint16_t bp) {
  auto plain = [](const asio::ip::address& x) {
    if (x.is_v6() && x.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, x.to_v6()));
    return x;
  };
  return ap == bp && plain(a) == plain(b);
}

// At most one line a second: a flood of socket errors must not become a flood of logs.
class ThrottledLog {
 public:
  explicit ThrottledLog(LogFn log) : log_(std::move(log)) {}
  void Line(std::string line) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (last_ && now - *last_ < 1s) {
      ++suppressed_;
      return;
    }
    if (suppressed_) line += fmt::format(" ({} similar lines suppressed)", suppressed_);
    suppressed_ = 0;
    last_ = now;
    if (log_) log_(line);
  }

 private:
  LogFn log_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_;
  uint64_t suppressed_ = 0;
};

// One set per I/O thread, each on its own cache lines: the threads never write a shared one.
struct alignas(64) Counters {
  std::atomic<uint64_t> udp_queries{0}, tcp_queries{0}, blocked{0}, forwarded{0}, servfail{0}, formerr{0},
      dropped{0}, mismatched{0}, overloaded{0}, socket_errors{0}, tcp_accepted{0}, tcp_evicted{0};
};

class TcpClient;

// Releases a slot of a bounded count when the owner goes.
class Slot {
 public:
  explicit Slot(std::atomic<size_t>& n) : n_(&n) {}
  Slot(Slot&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Slot(const Slot&) = delete;
  // A slot past the limit, for a connection let in while another one is being closed.
  static Slot Extra(std::atomic<size_t>& n) {
    n.fetch_add(1);
    return Slot(n);
  }
  ~Slot() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::atomic<size_t>* n_;
};

// Takes a slot when fewer than limit are taken.
std::optional<Slot> TakeSlot(std::atomic<size_t>& n, size_t limit) {
  if (n.fetch_add(1) >= limit) {
    n.fetch_sub(1);
    return std::nullopt;
  }
  return Slot(n);
}

using ReplyFn = std::function<void(Bytes)>;  // an empty reply means: answer nothing

inline void Count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Datagrams taken and answered per system call when the socket has a backlog.
constexpr size_t kBatch = 32;
// Batches in a row before the thread gives its other work (forwards, TCP) a turn.
constexpr int kBatchesPerWake = 8;

// One I/O thread: its own event loop and its own UDP socket in the port's reuse-port
// group, so the kernel spreads clients over the threads and a blocked query never leaves
// the thread that read it. Everything on this loop runs on this thread only.
struct Worker {
  Worker() : io(1), retry(io) {
    bufs.reset(new uint8_t[kBatch * kMaxUdpMessage]);  // not zeroed: only what arrives is touched
    for (size_t i = 0; i < kBatch; ++i) {
      riov[i] = {bufs.get() + i * kMaxUdpMessage, kMaxUdpMessage};
      rmsg[i].msg_hdr.msg_iov = &riov[i];
      rmsg[i].msg_hdr.msg_iovlen = 1;
    }
  }

  asio::io_context io;
  std::optional<udp::socket> sock;
  asio::steady_timer retry;
  std::thread thread;
  Counters stats;

  // The configuration as this thread last saw it, refreshed when the generation moves.
  std::shared_ptr<const Upstream> cfg;
  uint64_t cfg_seen = ~uint64_t{0};

  // Receive and send batches, reused for every datagram.
  Question q;
  std::unique_ptr<uint8_t[]> bufs;
  std::array<iovec, kBatch> riov{}, siov{};
  std::array<mmsghdr, kBatch> rmsg{}, smsg{};
  std::array<sockaddr_storage, kBatch> from{};
  std::array<Bytes, kBatch> out;
};

}  // namespace

struct Server::Impl {
  Impl(std::shared_ptr<const dnsset::Set> s, OnBlockFn ob, LogFn l, Options o)
      : set(std::move(s)), on_block(std::move(ob)), log(l), errors(l), opts(o) {
    cfg = MakeUpstream(Config{});
  }
  ~Impl() {
    // The acceptor's pending operation holds a socket of another loop: it goes first, then
    // the loops.
    acceptor.reset();
    for (auto& w : workers) w.reset();
  }

  std::shared_ptr<const dnsset::Set> set;
  OnBlockFn on_block;
  LogFn log;
  ThrottledLog errors;
  Options opts;
  Counters accept_stats;  // the acceptor's, on worker 0 with no other writer of these

  mutable std::shared_mutex cfg_mu;
  std::shared_ptr<const Upstream> cfg;
  std::atomic<uint64_t> cfg_gen{0};
  // Milliseconds since the epoch (system clock) until which nothing is blocked; 0: blocking.
  std::atomic<int64_t> paused_until_ms{0};
  bool Paused() const {
    const int64_t until = paused_until_ms.load(std::memory_order_relaxed);
    return until != 0 && std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() < until;
  }

  // Declared before the loops: handlers still queued when they go release their slots on
  // destruction.
  std::atomic<size_t> in_flight{0}, tcp_conns{0};
  size_t max_in_flight = 0;
  uint64_t udp_rcvbuf = 0;
  // Open client connections, oldest first, for choosing which idle one to close at the cap.
  std::mutex tcp_mu;
  std::list<std::weak_ptr<TcpClient>> tcp_clients;

  std::vector<std::unique_ptr<Worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // on worker 0's loop
  asio::steady_timer* accept_retry = nullptr;
  size_t next_tcp_worker = 0;
  std::optional<udp::endpoint> local;  // the bound UDP address, for the loop check

  std::mutex life_mu;
  bool serving = false, stopped = false;
  std::mutex wake_mu;
  std::condition_variable_any wake;
  std::jthread closer;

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
  bool IsSelf(const Upstream& u) const {
    if (!u.numeric) return false;
    const auto prod = SplitHostPort(std::string(kListenAddress));
    if (SameEndpoint(*u.numeric, u.target->port, asio::ip::make_address(prod->host), prod->port)) return true;
    return local && SameEndpoint(*u.numeric, u.target->port, local->address(), local->port());
  }

  static std::shared_ptr<const Upstream> MakeUpstream(Config conf) {
    auto u = std::make_shared<Upstream>();
    u->conf = std::move(conf);
    u->target = SplitHostPort(u->conf.upstream);
    if (u->target) u->numeric = NumericAddress(u->target->host);
    return u;
  }

  void Configure(Config conf) {
    auto u = MakeUpstream(std::move(conf));
    if (IsSelf(*u)) {
      if (log) log(fmt::format("upstream {} is this forwarder itself; using {}", u->conf.upstream, kDefaultUpstream));
      Config c = u->conf;
      c.upstream = std::string(kDefaultUpstream);
      u = MakeUpstream(std::move(c));
    } else if (!u->target) {
      if (log) log(fmt::format("upstream {} is not host:port; forwarded queries will fail", Quote(u->conf.upstream)));
    }
    std::unique_lock lock(cfg_mu);
    cfg = std::move(u);
    cfg_gen.fetch_add(1, std::memory_order_release);
  }

  void Fault(Counters& c, std::string_view what, const std::error_code& ec) {
    Count(c.socket_errors);
    errors.Line(fmt::format("{} error: {}", what, ec.message()));
  }

  // --- serving loops ---

  void ArmUdp(Worker& w) {
    w.sock->async_wait(udp::socket::wait_read, [this, &w](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        Fault(w.stats, "udp read", ec);
        RetryLater(w.retry, [this, &w] { ArmUdp(w); });
        return;
      }
      DrainUdp(w);
      ArmUdp(w);
    });
  }

  // Takes what the socket holds, a batch per call, answers blocked and broken queries in
  // one send call per batch and starts a forward for the rest.
  void DrainUdp(Worker& w) {
    const int fd = w.sock->native_handle();
    for (int round = 0; round < kBatchesPerWake; ++round) {
      for (size_t i = 0; i < kBatch; ++i) {
        w.rmsg[i].msg_hdr.msg_name = &w.from[i];
        w.rmsg[i].msg_hdr.msg_namelen = sizeof w.from[i];
      }
      const int n = ::recvmmsg(fd, w.rmsg.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          Fault(w.stats, "udp read", std::error_code(errno, std::system_category()));
        return;
      }
      size_t replies = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        Count(w.stats.udp_queries);
        const ByteView msg(w.bufs.get() + i * kMaxUdpMessage, w.rmsg[i].msg_len);
        Bytes& out = w.out[replies];
        switch (Decide(w, msg, out)) {
          case Outcome::kNothing:
            break;
          case Outcome::kReply:
            w.siov[replies] = {out.data(), out.size()};
            w.smsg[replies].msg_hdr = {};
            w.smsg[replies].msg_hdr.msg_name = &w.from[i];
            w.smsg[replies].msg_hdr.msg_namelen = w.rmsg[i].msg_hdr.msg_namelen;
            w.smsg[replies].msg_hdr.msg_iov = &w.siov[replies];
            w.smsg[replies].msg_hdr.msg_iovlen = 1;
            ++replies;
            break;
          case Outcome::kForward: {
            udp::endpoint to;
            std::memcpy(to.data(), &w.from[i], std::min<size_t>(w.rmsg[i].msg_hdr.msg_namelen, sizeof(sockaddr_in6)));
            to.resize(w.rmsg[i].msg_hdr.msg_namelen);
            StartForward(w, msg, false, [this, &w, to](Bytes reply) { SendUdp(w, to, reply); });
            break;
          }
        }
      }
      SendBatch(w, replies);
      if (static_cast<size_t>(n) < kBatch) return;
    }
  }

  void SendBatch(Worker& w, size_t count) {
    size_t sent = 0;
    while (sent < count) {
      const int k = ::sendmmsg(w.sock->native_handle(), w.smsg.data() + sent, static_cast<unsigned>(count - sent),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k <= 0) {
        Fault(w.stats, "udp send", std::error_code(errno, std::system_category()));
        ++sent;  // skip the one that failed; the others still go
        continue;
      }
      sent += static_cast<size_t>(k);
    }
  }

  void SendUdp(Worker& w, const udp::endpoint& to, const Bytes& reply) {
    if (reply.empty()) return;
    // A plain sendto on the descriptor: never blocks, and the socket is closed only after
    // every serving thread has ended.
    const ssize_t n = ::sendto(w.sock->native_handle(), reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               to.data(), static_cast<socklen_t>(to.size()));
    if (n < 0) Fault(w.stats, "udp send", std::error_code(errno, std::system_category()));
  }

  template <class F>
  void RetryLater(asio::steady_timer& timer, F again) {
    timer.expires_after(kRetryAfterSocketError);
    timer.async_wait([again](std::error_code ec) {
      if (!ec) again();
    });
  }

  void ArmAccept();
  bool EvictIdlest();

  // --- one query ---

  enum class Outcome { kNothing, kReply, kForward };
  // Answers what needs no upstream into out; kForward leaves the question in w.q.
  Outcome Decide(Worker& w, ByteView msg, Bytes& out);
  void StartForward(Worker& w, ByteView msg, bool over_tcp, ReplyFn reply);
  void HandleTcp(Worker& w, ByteView msg, ReplyFn reply);

  // --- life ---

  void RunThread(Worker& w) {
    auto guard = asio::make_work_guard(w.io);
    for (;;) {
      try {
        w.io.run();
        return;
      } catch (const std::exception& e) {
        // A handler threw (a hook, an allocation); the query is lost, the thread goes on.
        Count(w.stats.socket_errors);
        errors.Line(fmt::format("query handler error: {}", e.what()));
      }
    }
  }

  void Shutdown() {
    std::lock_guard lock(life_mu);
    if (stopped) return;
    stopped = true;
    for (auto& w : workers) w->io.stop();
    for (auto& w : workers)
      if (w->thread.joinable()) w->thread.join();
    std::error_code ec;
    for (auto& w : workers)
      if (w->sock) w->sock->close(ec);
    if (acceptor) acceptor->close(ec);
  }
};

namespace {

// One forwarded query: resolve (when the upstream is a name), connect, exchange, and finish
// exactly once with the answer or SERVFAIL. Everything runs on the worker's one thread.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Executor = asio::io_context::executor_type;

  Exchange(Server::Impl& srv, Worker& w, Bytes query, Question q, Slot slot, ReplyFn reply,
           std::shared_ptr<const Upstream> up)
      : srv_(srv),
        w_(w),
        strand_(w.io.get_executor()),
        timer_(strand_),
        resolver_(strand_),
        query_(std::move(query)),
        q_(std::move(q)),
        slot_(std::move(slot)),
        reply_(std::move(reply)),
        up_(std::move(up)) {}
  virtual ~Exchange() = default;

  void Start(Clock::duration first_deadline) {
    asio::dispatch(strand_, [self = shared_from_this(), first_deadline] {
      self->Deadline(first_deadline);
      self->Resolve();
    });
  }

 protected:
  virtual void Connect(const asio::ip::address& addr, uint16_t port) = 0;
  virtual void CloseSocket() = 0;

  void Deadline(Clock::duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->Fail("upstream timeout", {});
    });
  }

  void Resolve() {
    if (!up_->target) return Fail("upstream address", std::make_error_code(std::errc::invalid_argument));
    if (up_->numeric) return Connected(*up_->numeric, up_->target->port);
    resolver_.async_resolve(up_->target->host, std::to_string(up_->target->port),
                            [self = shared_from_this()](std::error_code ec, udp::resolver::results_type res) {
                              if (self->done_) return;
                              if (ec || res.empty()) return self->Fail("upstream resolve", ec);
                              const auto ep = res.begin()->endpoint();
                              self->Connected(ep.address(), ep.port());
                            });
  }

  void Connected(const asio::ip::address& addr, uint16_t port) {
    if (srv_.local && SameEndpoint(addr, port, srv_.local->address(), srv_.local->port()))
      return Fail("upstream loops back to this forwarder", {});
    Connect(addr, port);
  }

  // Relays reply when it answers what was asked; reports whether it did.
  bool Accept(const Bytes& reply) {
    if (!AnswersQuery(query_, q_, reply)) {
      Count(w_.stats.mismatched);
      return false;
    }
    Finish(reply);
    return true;
  }

  void Fail(std::string_view what, std::error_code ec) {
    if (done_) return;
    Count(w_.stats.servfail);
    srv_.errors.Line(ec ? fmt::format("{} {} error: {}", what, up_->conf.upstream, ec.message())
                        : fmt::format("{} {}", what, up_->conf.upstream));
    Finish(RespHeader(query_, kRcodeServFail, 0));
  }

  void Finish(Bytes reply) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    resolver_.cancel();
    CloseSocket();
    reply_(std::move(reply));
  }

  template <class T>
  std::shared_ptr<T> Self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

  Server::Impl& srv_;
  Worker& w_;
  Executor strand_;
  asio::steady_timer timer_;
  udp::resolver resolver_;
  Bytes query_;
  Question q_;
  Slot slot_;
  ReplyFn reply_;
  std::shared_ptr<const Upstream> up_;
  bool done_ = false;
};

class UdpExchange final : public Exchange {
 public:
  using Exchange::Exchange;

 private:
  void Connect(const asio::ip::address& addr, uint16_t port) override {
    std::error_code ec;
    // A connected socket on a fresh ephemeral port: the kernel drops datagrams from any
    // other source before the ID and question checks even run.
    sock_.open(addr.is_v4() ? udp::v4() : udp::v6(), ec);
    if (!ec) sock_.connect(udp::endpoint(addr, port), ec);
    if (!ec) sock_.non_blocking(true, ec);
    if (ec) return Fail("upstream dial", ec);
    sock_.async_send(asio::buffer(query_), [self = Self<UdpExchange>()](std::error_code ec, size_t) {
      if (self->done_) return;
      if (ec) return self->Fail("upstream send", ec);
      self->AwaitAnswer();
    });
  }

  void AwaitAnswer() {
    sock_.async_wait(udp::socket::wait_read, [self = Self<UdpExchange>()](std::error_code ec) {
      if (self->done_) return;
      if (ec) return self->Fail("upstream read", ec);
      self->ReadAnswer();
    });
  }

  void ReadAnswer() {
    std::error_code ec;
    const size_t avail = sock_.available(ec);
    Bytes buf(std::max<size_t>(avail, 1));
    size_t n = ec ? 0 : sock_.receive(asio::buffer(buf), 0, ec);
    if (ec == asio::error::would_block) return AwaitAnswer();
    if (ec) return Fail("upstream read", ec);  // ECONNREFUSED: nothing listens there
    buf.resize(n);
    if (!Accept(buf)) AwaitAnswer();  // a stray or spoofed datagram: keep waiting
  }

  void CloseSocket() override {
    std::error_code ec;
    sock_.close(ec);
  }

  udp::socket sock_{strand_};
};

class TcpExchange final : public Exchange {
 public:
  using Exchange::Exchange;

 private:
  void Connect(const asio::ip::address& addr, uint16_t port) override {
    sock_.async_connect(tcp::endpoint(addr, port), [self = Self<TcpExchange>()](std::error_code ec) {
      if (self->done_) return;
      if (ec) return self->Fail("upstream connect", ec);
      self->Deadline(kTcpForwardTimeout);
      self->len_[0] = static_cast<uint8_t>(self->query_.size() >> 8);
      self->len_[1] = static_cast<uint8_t>(self->query_.size());
      const std::array<asio::const_buffer, 2> out{asio::buffer(self->len_), asio::buffer(self->query_)};
      asio::async_write(self->sock_, out, [self](std::error_code ec, size_t) {
        if (self->done_) return;
        if (ec) return self->Fail("upstream write", ec);
        self->ReadLength();
      });
    });
  }

  void ReadLength() {
    asio::async_read(sock_, asio::buffer(len_), [self = Self<TcpExchange>()](std::error_code ec, size_t) {
      if (self->done_) return;
      if (ec) return self->Fail("upstream read", ec);
      self->answer_.resize(static_cast<size_t>(self->len_[0] << 8 | self->len_[1]));
      asio::async_read(self->sock_, asio::buffer(self->answer_), [self](std::error_code ec, size_t) {
        if (self->done_) return;
        if (ec) return self->Fail("upstream read", ec);
        // One exchange per connection: an answer that does not match will not be followed
        // by the right one.
        if (!self->Accept(self->answer_)) self->Fail("upstream answer mismatch", {});
      });
    });
  }

  void CloseSocket() override {
    std::error_code ec;
    sock_.close(ec);
  }

  tcp::socket sock_{strand_};
  std::array<uint8_t, 2> len_{};
  Bytes answer_;
};

// One client TCP connection: one length-prefixed query, one answer, then closed; 10 s for
// the whole exchange, and the idle time-out between bytes until the query is complete.
class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  TcpClient(Server::Impl& srv, Worker& w, tcp::socket sock, Slot slot)
      : srv_(srv), w_(w), sock_(std::move(sock)), timer_(sock_.get_executor()), slot_(std::move(slot)) {
    // Stamped here, on the accepting thread, so the order of arrival is the order of age.
    last_active_ = Clock::now().time_since_epoch().count();
  }

  void Start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      self->deadline_ = Clock::now() + kTcpClientTimeout;
      self->ReadMore();
    });
  }

  // Takes the connection out of the waiting ones for eviction; false when its query is already
  // in or it closed. Claimed once only, so two arrivals never make room with the same victim.
  // From any thread.
  bool ClaimForEviction() {
    bool waiting = true;
    return waiting_.compare_exchange_strong(waiting, false);
  }

  // Closes a connection claimed by ClaimForEviction.
  void Evict() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      Count(self->w_.stats.tcp_evicted);
      self->Close();
    });
  }

  bool Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  int64_t LastActive() const { return last_active_.load(std::memory_order_relaxed); }

  std::list<std::weak_ptr<TcpClient>>::iterator registered;

 private:
  void ArmIdle() { Arm(std::min(deadline_, Clock::now() + srv_.opts.tcp_idle_timeout)); }

  void Arm(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->Close();
    });
  }

  // Reads whatever arrives until the length and the whole query are in.
  void ReadMore() {
    ArmIdle();
    const size_t want = have_ < 2 ? 2 : 2 + Length();
    if (in_.size() < want) in_.resize(want);
    sock_.async_read_some(asio::buffer(in_.data() + have_, want - have_),
                          [self = shared_from_this()](std::error_code ec, size_t n) { self->Read(ec, n); });
  }

  size_t Length() const { return static_cast<size_t>(in_[0] << 8 | in_[1]); }

  void Read(std::error_code ec, size_t n) {
    if (ec || closed_) return Close();
    have_ += n;
    last_active_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (have_ >= 2 && Length() == 0) return Close();
    if (have_ < 2 || have_ < 2 + Length()) return ReadMore();
    bool waiting = true;
    // Claimed for eviction meanwhile: the newcomer holds its room, so the query goes unanswered.
    if (!waiting_.compare_exchange_strong(waiting, false)) return Close();
    Arm(deadline_);
    Count(w_.stats.tcp_queries);
    const ByteView msg(in_.data() + 2, Length());
    srv_.HandleTcp(w_, msg, [self = shared_from_this()](Bytes reply) {
      asio::dispatch(self->sock_.get_executor(), [self, reply = std::move(reply)]() mutable {
        self->Write(std::move(reply));
      });
    });
  }

  void Write(Bytes reply) {
    if (closed_ || reply.empty()) return Close();
    if (reply.size() > kMaxTcpMessage) {
      // Two bytes cannot frame it; a cut length would desynchronise the client's stream.
      Count(w_.stats.dropped);
      return Close();
    }
    out_.resize(2);
    out_[0] = static_cast<uint8_t>(reply.size() >> 8);
    out_[1] = static_cast<uint8_t>(reply.size());
    out_.insert(out_.end(), reply.begin(), reply.end());
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](std::error_code, size_t) {
      self->Close();
    });
  }

  void Close();

  Server::Impl& srv_;
  Worker& w_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  Slot slot_;
  Clock::time_point deadline_;
  Bytes in_, out_;
  size_t have_ = 0;
  bool closed_ = false;
  std::atomic<bool> waiting_{true};
  std::atomic<int64_t> last_active_{0};
};

}  // namespace

void Server::Impl::ArmAccept() {
  // Connections go to the loops in turn; each one then lives on its loop only.
  Worker& target = *workers[next_tcp_worker++ % workers.size()];
  acceptor->async_accept(target.io.get_executor(), [this, &target](std::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // EMFILE and friends: the connection waits in the backlog; try again shortly rather
      // than spin or give up.
      Fault(accept_stats, "tcp accept", ec);
      RetryLater(*accept_retry, [this] { ArmAccept(); });
      return;
    }
    auto slot = TakeSlot(tcp_conns, opts.max_tcp_connections);
    // At the cap, idle connections held open by anyone must not lock every new client out:
    // the one that has waited longest for its query makes room.
    if (!slot && EvictIdlest()) slot.emplace(Slot::Extra(tcp_conns));
    if (slot) {
      auto client = std::make_shared<TcpClient>(*this, target, std::move(sock), std::move(*slot));
      {
        std::lock_guard lk(tcp_mu);
        client->registered = tcp_clients.insert(tcp_clients.end(), client);
      }
      client->Start();
      Count(accept_stats.tcp_accepted);
    } else {
      Count(accept_stats.overloaded);
      std::error_code ignored;
      sock.close(ignored);
    }
    ArmAccept();
  });
}

void TcpClient::Close() {
  if (closed_) return;
  closed_ = true;
  waiting_ = false;
  timer_.cancel();
  std::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  // The room goes back with the descriptor, not when the last pending handler lets go.
  { Slot released = std::move(slot_); }
  std::lock_guard lk(srv_.tcp_mu);
  srv_.tcp_clients.erase(registered);
}

bool Server::Impl::EvictIdlest() {
  std::shared_ptr<TcpClient> oldest;
  {
    std::lock_guard lk(tcp_mu);
    // The claim can lose to the client's own last byte; then the next oldest goes.
    do {
      oldest.reset();
      for (const auto& w : tcp_clients) {
        auto c = w.lock();
        if (c && c->Waiting() && (!oldest || c->LastActive() < oldest->LastActive())) oldest = std::move(c);
      }
    } while (oldest && !oldest->ClaimForEviction());
  }
  if (!oldest) return false;
  oldest->Evict();
  return true;
}

Server::Impl::Outcome Server::Impl::Decide(Worker& w, ByteView msg, Bytes& out) {
  switch (ClassifyInto(msg, set.get(), w.q)) {
    case Verdict::kDrop:
      Count(w.stats.dropped);
      return Outcome::kNothing;
    case Verdict::kFormErr:
      Count(w.stats.formerr);
      FormErrInto(out, msg);
      return Outcome::kReply;
    case Verdict::kBlock:
      if (Paused()) break;  // protection paused: the name goes upstream like any other
      Count(w.stats.blocked);
      if (on_block) {
        try {
          on_block(w.q.name);
        } catch (const std::exception& e) {
          errors.Line(fmt::format("block hook error: {}", e.what()));
        }
      }
      BlockAnswerInto(out, msg, w.q.type, Conf(w)->conf.BlockAddress());
      return Outcome::kReply;
    case Verdict::kForward:
      break;
  }
  return Outcome::kForward;
}

void Server::Impl::StartForward(Worker& w, ByteView msg, bool over_tcp, ReplyFn reply) {
  auto slot = TakeSlot(in_flight, max_in_flight);
  if (!slot) {
    Count(w.stats.overloaded);
    Count(w.stats.servfail);
    return reply(RespHeader(msg, kRcodeServFail, 0));
  }
  Count(w.stats.forwarded);
  Bytes query(msg.begin(), msg.end());
  auto up = Conf(w);
  if (over_tcp) {
    std::make_shared<TcpExchange>(*this, w, std::move(query), w.q, std::move(*slot), std::move(reply), std::move(up))
        ->Start(kTcpConnectTimeout);
  } else {
    std::make_shared<UdpExchange>(*this, w, std::move(query), w.q, std::move(*slot), std::move(reply), std::move(up))
        ->Start(kUdpForwardTimeout);
  }
}

void Server::Impl::HandleTcp(Worker& w, ByteView msg, ReplyFn reply) {
  Bytes out;
  switch (Decide(w, msg, out)) {
    case Outcome::kNothing:
      return reply({});
    case Outcome::kReply:
      return reply(std::move(out));
    case Outcome::kForward:
      return StartForward(w, msg, true, std::move(reply));
  }
}

Server::Server(std::shared_ptr<const dnsset::Set> set, OnBlockFn on_block, LogFn log)
    : Server(std::move(set), std::move(on_block), std::move(log), Options{}) {}

Server::Server(std::shared_ptr<const dnsset::Set> set, OnBlockFn on_block, LogFn log, Options opts)
    : impl_(std::make_unique<Impl>(std::move(set), std::move(on_block), std::move(log), opts)) {}

Server::~Server() { Stop(); }

void Server::SetConfig(bool nxdomain, std::string_view ipv4, std::string_view upstream) {
  Config c;
  c.block_nxd = nxdomain;
  c.block_ipv4 = ParseBlockAddress(ipv4);
  c.upstream = NormalizeUpstream(upstream);
  impl_->Configure(std::move(c));
}

Config Server::Conf() const { return impl_->Snapshot()->conf; }

void Server::PauseUntil(std::chrono::system_clock::time_point until) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
  impl_->paused_until_ms.store(std::max<int64_t>(ms, 1));
}

void Server::Resume() { impl_->paused_until_ms.store(0); }

bool Server::Blocking() const { return !impl_->Paused(); }

void Server::ListenAndServe(const Ctx& ctx, std::string_view address) {
  Impl& m = *impl_;
  std::lock_guard lock(m.life_mu);
  if (m.serving || m.stopped) throw Error(fmt::format("listen {}: forwarder already started", address));
  const auto hp = SplitHostPort(address);
  const auto addr = hp ? NumericAddress(hp->host) : std::nullopt;
  if (!addr) throw Error(fmt::format("listen {}: not an IP address and port", Quote(address)));

  const size_t nthreads = m.opts.threads > 0 ? static_cast<size_t>(m.opts.threads) : DefaultThreads();
  for (size_t i = 0; i < nthreads; ++i) m.workers.push_back(std::make_unique<Worker>());

  // With port 0 the system picks the UDP port, and TCP may find that port taken; pick again
  // a few times before giving up.
  const int attempts = hp->port == 0 ? 20 : 1;
  std::vector<udp::socket> group;
  std::optional<tcp::acceptor> acc;
  udp::endpoint bound;
  for (int i = 0; i < attempts && !acc; ++i) {
    std::error_code ec;
    group.clear();
    bound = udp::endpoint(*addr, hp->port);
    // The reuse-port group would quietly take in a second forwarder on a fixed port: bind
    // it alone first, so a port in use fails as it always did.
    if (hp->port != 0) {
      udp::socket probe(m.workers[0]->io);
      probe.open(bound.protocol(), ec);
      if (!ec) probe.bind(bound, ec);
      if (ec) throw Error(fmt::format("listen udp {}: {}", address, ec.message()));
    }
    for (auto& w : m.workers) {
      udp::socket& us = group.emplace_back(w->io);
      us.open(bound.protocol(), ec);
      if (!ec) us.set_option(reuse_port(true), ec);
      if (!ec) us.bind(bound, ec);
      if (!ec) bound = us.local_endpoint(ec);  // the port the first one got
      if (ec) throw Error(fmt::format("listen udp {}: {}", address, ec.message()));
    }

    acc.emplace(m.workers[0]->io);
    const tcp::endpoint tep(*addr, bound.port());
    acc->open(tep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(tep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acc.reset();
      group.clear();
      if (i + 1 == attempts) throw Error(fmt::format("listen tcp {}: {}", address, ec.message()));
    }
  }

  m.udp_rcvbuf = UINT64_MAX;
  for (size_t i = 0; i < group.size(); ++i) {
    m.udp_rcvbuf = std::min(m.udp_rcvbuf, RaiseReceiveBuffer(group[i].native_handle()));
    m.workers[i]->sock.emplace(std::move(group[i]));
  }
  m.max_in_flight = m.opts.max_in_flight
                        ? m.opts.max_in_flight
                        : InFlightBound(CurrentFileLimit().soft, m.opts.max_tcp_connections, nthreads + 1);
  m.acceptor.emplace(std::move(*acc));
  m.accept_retry = &m.workers[0]->retry;
  m.local = bound;
  m.serving = true;
  // An upstream set before binding may turn out to be this very address.
  m.Configure(m.Snapshot()->conf);

  for (auto& w : m.workers) m.ArmUdp(*w);
  m.ArmAccept();
  for (auto& w : m.workers) w->thread = std::thread([&m, &w = *w] { m.RunThread(w); });

  // The closer: waits for the caller's cancellation or our own Stop, then closes both.
  m.closer = std::jthread([&m, outer = ctx.Stop()](std::stop_token own) {
    std::stop_callback wake_on_outer(outer, [&m] {
      { std::lock_guard g(m.wake_mu); }
      m.wake.notify_all();
    });
    {
      std::unique_lock lk(m.wake_mu);
      m.wake.wait(lk, own, [&] { return outer.stop_requested(); });
    }
    m.Shutdown();
  });
}

void Server::Stop() {
  impl_->Shutdown();
  if (impl_->closer.joinable()) {
    impl_->closer.request_stop();
    impl_->closer.join();
  }
}

uint16_t Server::Port() const { return impl_->local ? impl_->local->port() : 0; }

Server::Stats Server::GetStats() const {
  Stats s;
  auto add = [&s](const Counters& c) {
    auto v = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    s.udp_queries += v(c.udp_queries);
    s.tcp_queries += v(c.tcp_queries);
    s.blocked += v(c.blocked);
    s.forwarded += v(c.forwarded);
    s.servfail += v(c.servfail);
    s.formerr += v(c.formerr);
    s.dropped += v(c.dropped);
    s.mismatched += v(c.mismatched);
    s.overloaded += v(c.overloaded);
    s.socket_errors += v(c.socket_errors);
    s.tcp_accepted += v(c.tcp_accepted);
    s.tcp_evicted += v(c.tcp_evicted);
  };
  add(impl_->accept_stats);
  for (const auto& w : impl_->workers) add(w->stats);
  s.udp_receive_buffer = impl_->serving ? impl_->udp_rcvbuf : 0;
  return s;
}

size_t DefaultThreads() {
  // The cores this process may run on (a CPU set or affinity mask), not every core online.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const int cores = ::sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask)
                                                                   : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp<size_t>(static_cast<size_t>(std::max(cores, 1)), 1, kMaxDefaultThreads);
}

size_t Server::InFlightLimit() const { return impl_->max_in_flight; }

size_t InFlightBound(uint64_t file_limit, size_t tcp_clients, size_t listen_sockets) {
  const uint64_t reserve = std::max<uint64_t>(kMinReserve, file_limit / 4);
  const uint64_t taken = reserve + tcp_clients + listen_sockets;
  const uint64_t left = file_limit > taken ? file_limit - taken : 0;
  return static_cast<size_t>(std::clamp<uint64_t>(left, kMinInFlight, kMaxInFlight));
}

}  // namespace brx::dnsfilter
