// Client TCP connections: taken on in turn by the loops, capped, the idlest pushed out at
// the cap, one query and one answer each.
#include <algorithm>

#include "dnsfilter/serverimpl.h"

namespace brx::dnsfilter {

namespace {

using namespace std::chrono_literals;

constexpr auto kTcpClientTimeout = 10s;

}  // namespace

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

}  // namespace brx::dnsfilter
