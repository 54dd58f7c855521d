// Forwards to the upstream: one exchange per forwarded query, over UDP or TCP as the client
// asked (or over a pooled DNS-over-TLS connection), each on the worker's one thread and
// holding room in the forward budget.
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "dnsfilter/query.h"
#include "dnsfilter/serverimpl.h"
#include "dnsfilter/upstream_tls_pool.h"

namespace brx::dnsfilter {

namespace {

using namespace std::chrono_literals;

constexpr auto kUdpForwardTimeout = 4s;
constexpr auto kTcpConnectTimeout = 4s;
constexpr auto kTcpForwardTimeout = 6s;

}  // namespace

// One forwarded query: resolve (when the upstream is a name), connect, exchange, and finish
// exactly once with the answer or SERVFAIL. Everything runs on the worker's one thread.
class Exchange : public ForwardBudget::Sheddable, public std::enable_shared_from_this<Exchange> {
 public:
  using Executor = asio::io_context::executor_type;

  Exchange(Server::Impl& srv, Worker& w, Bytes query, Question q, ReplyFn reply, std::shared_ptr<const Upstream> up)
      : srv_(srv),
        w_(w),
        strand_(w.io.get_executor()),
        timer_(strand_),
        resolver_(strand_),
        query_(std::move(query)),
        q_(std::move(q)),
        reply_(std::move(reply)),
        up_(std::move(up)) {}
  // Held from admission to the end: the room goes back when the exchange does.
  void Hold(ForwardBudget::Lease lease) { lease_ = std::move(lease); }

  // Another forward needs the room: give up on this one.
  void Shed() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->done_) return;
      Count(self->w_.stats.overloaded);
      self->Fail("forwards at their limit; shed the oldest to", {}, Why::kShed);
    });
  }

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
      if (!ec) self->Fail("upstream timeout", {}, Why::kTimedOut);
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

  enum class Why { kFailed, kTimedOut, kShed };
  void Fail(std::string_view what, std::error_code ec, Why why = Why::kFailed) {
    if (done_) return;
    Count(w_.stats.servfail);
    switch (why) {
      case Why::kFailed: Count(w_.stats.forwards_failed); break;
      case Why::kTimedOut: Count(w_.stats.forwards_timed_out); break;
      case Why::kShed: Server::Impl::NoteShed(w_, w_.stats.shed_at_limit); break;
    }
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
    srv_.ForwardAnswered(w_);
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
  ForwardBudget::Lease lease_;
  ReplyFn reply_;
  std::shared_ptr<const Upstream> up_;
  bool done_ = false;
};

namespace {

class UdpExchange final : public Exchange {
 public:
  using Exchange::Exchange;

 private:
  // Plain system calls on a descriptor made non-blocking from the start, with the loop told
  // only of readiness: no mode switch and no size query per forward, each a system call that
  // a flood of forwards would pay thousands of times a second.
  void Connect(const asio::ip::address& addr, uint16_t port) override {
    const udp::endpoint to(addr, port);
    // A connected socket on a fresh ephemeral port: the kernel drops datagrams from any
    // other source before the ID and question checks even run.
    const int fd = ::socket(to.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail("upstream dial", Errno());
    std::error_code ec;
    sock_.assign(to.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail("upstream dial", ec);
    }
    if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0) return Fail("upstream dial", Errno());
    if (::send(fd, query_.data(), query_.size(), MSG_NOSIGNAL) < 0) return Fail("upstream send", Errno());
    AwaitAnswer();
  }

  void AwaitAnswer() {
    sock_.async_wait(udp::socket::wait_read, [self = Self<UdpExchange>()](std::error_code ec) {
      if (self->done_) return;
      if (ec) return self->Fail("upstream read", ec);
      self->ReadAnswer();
    });
  }

  void ReadAnswer() {
    // Into the thread's scratch first: the answer's size is known only once it is read.
    uint8_t* scratch = w_.answer.get();
    const ssize_t n = ::recv(sock_.native_handle(), scratch, kMaxUdpMessage, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return AwaitAnswer();
    if (n < 0) return Fail("upstream read", Errno());         // ECONNREFUSED: nothing listens there
    if (!Accept(Bytes(scratch, scratch + n))) AwaitAnswer();  // a stray or spoofed datagram: keep waiting
  }

  static std::error_code Errno() { return {errno, std::system_category()}; }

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

// A forward to a DNS-over-TLS upstream: the query rides one of this thread's pooled
// connections, however the client asked. The pool holds only a weak reference: the
// exchange lives by its deadline, as every other does.
class TlsExchange final : public Exchange {
 public:
  using Exchange::Exchange;

 private:
  void Connect(const asio::ip::address&, uint16_t) override {
    pool_ = srv_.TlsPoolFor(w_, *up_);
    ticket_ = pool_->Submit(query_, [weak = std::weak_ptr<TlsExchange>(Self<TlsExchange>())](std::string_view error, Bytes answer) {
      auto self = weak.lock();
      if (!self || self->done_) return;
      if (!error.empty()) return self->Fail(error, {});
      if (!self->Accept(answer)) self->Fail("upstream answer mismatch", {});
    });
  }

  void CloseSocket() override {
    if (pool_) pool_->Cancel(ticket_);
  }

  std::shared_ptr<TlsPool> pool_;
  uint64_t ticket_ = 0;
};

}  // namespace

namespace {

// An exchange for msg (its question in w.q) to up, holding its room in the budget, not yet
// started.
template <class E>
std::shared_ptr<Exchange> Admitted(Server::Impl& srv, Worker& w, ByteView msg, std::string_view client, ReplyFn reply,
                                   std::shared_ptr<const Upstream> up) {
  Count(w.stats.forwarded);
  auto ex = std::make_shared<E>(srv, w, Bytes(msg.begin(), msg.end()), w.q, std::move(reply), std::move(up));
  ex->Hold(srv.forwards.Admit(client, srv.Zone(w.q.name), ex));
  return ex;
}

}  // namespace

// The kind of exchange comes from the same look at the configuration as its upstream: a
// change in between must not give a TLS exchange a plain upstream.
void Server::Impl::StartForward(Worker& w, ByteView msg, bool over_tcp, std::string_view client, ReplyFn reply) {
  auto up = Conf(w);
  if (up->tls)
    return Admitted<TlsExchange>(*this, w, msg, client, std::move(reply), std::move(up))
        ->Start(over_tcp ? kTcpForwardTimeout : kUdpForwardTimeout);
  if (over_tcp)
    return Admitted<TcpExchange>(*this, w, msg, client, std::move(reply), std::move(up))->Start(kTcpConnectTimeout);
  Admitted<UdpExchange>(*this, w, msg, client, std::move(reply), std::move(up))->Start(kUdpForwardTimeout);
}

void Server::Impl::QueueForward(Worker& w, ByteView msg, std::string_view client, ReplyFn reply) {
  auto up = Conf(w);
  if (up->tls)
    return w.queued.push_back(Admitted<TlsExchange>(*this, w, msg, client, std::move(reply), std::move(up)));
  w.queued.push_back(Admitted<UdpExchange>(*this, w, msg, client, std::move(reply), std::move(up)));
}

void Server::Impl::StartQueued(Worker& w, size_t most) {
  for (; most > 0 && !w.queued.empty(); --most) {
    // Off the queue before it starts: a forward that fails at once answers from within Start.
    auto ex = std::move(w.queued.front());
    w.queued.pop_front();
    ex->Start(kUdpForwardTimeout);
  }
}

}  // namespace brx::dnsfilter
