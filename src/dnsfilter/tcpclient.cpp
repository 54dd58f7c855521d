// Client TCP connections: taken on in turn by the loops, capped, the idlest pushed out at
// the cap; every query on a connection is answered, in the order the answers are ready.
#include <algorithm>
#include <deque>

#include "dnsfilter/serverimpl.h"

namespace brx::dnsfilter {

namespace {

using namespace std::chrono_literals;

// For one query to come in whole once its first byte is here, and for a reply to be taken.
constexpr auto kTcpClientTimeout = 10s;
constexpr size_t kReadChunk = 4096;

}  // namespace

// One client TCP connection: length-prefixed queries, any number and several in one segment,
// each answered as soon as its answer is ready, until the client closes or stays idle. After
// the client's end of input every query read whole is still answered, then it closes. A
// query must come in whole within 10 s of its first byte and bytes may not stop for longer
// than the idle time-out; with nothing asked and nothing half-sent the connection closes
// after the idle time-out.
class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  TcpClient(Server::Impl& srv, Worker& w, tcp::socket sock, Slot slot)
      : srv_(srv), w_(w), sock_(std::move(sock)), timer_(sock_.get_executor()), slot_(std::move(slot)) {
    // Stamped here, on the accepting thread, so the order of arrival is the order of age.
    last_active_ = Clock::now().time_since_epoch().count();
    std::error_code ec;
    client_ = ClientKey(sock_.remote_endpoint(ec).address());
  }

  void Start() {
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      self->ArmTimer();
      self->ReadMore();
    });
  }

  // Takes the connection out of the waiting ones for eviction; false when it has a query
  // in hand or it closed. Claimed once only, so two arrivals never make room with the same
  // victim. From any thread.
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
  bool Busy() const { return pending_ > 0 || writing_; }

  // One timer for every limit: a reply not taken, a query coming in too slowly or stopping
  // halfway, and a connection left idle.
  void ArmTimer() {
    const auto now = Clock::now();
    Clock::time_point at = now + (Busy() ? kTcpClientTimeout : srv_.opts.tcp_idle_timeout);
    // After the client's end of input a half-sent query will never come whole: no hurry for it.
    if (have_ > 0 && !input_ended_) at = std::min({at, now + srv_.opts.tcp_idle_timeout, query_started_ + kTcpClientTimeout});
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) self->Close();
    });
  }

  size_t Length() const { return static_cast<size_t>(in_[0] << 8 | in_[1]); }

  void ReadMore() {
    if (closed_ || reading_ || input_ended_) return;
    if (pending_ >= srv_.opts.tcp_queries_per_connection) return;  // read on once one is answered
    reading_ = true;
    const size_t need = have_ >= 2 ? 2 + Length() : 2;
    in_.resize(std::max(have_ + kReadChunk, need));
    sock_.async_read_some(asio::buffer(in_.data() + have_, in_.size() - have_),
                          [self = shared_from_this()](std::error_code ec, size_t n) { self->Read(ec, n); });
  }

  void Read(std::error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec == asio::error::eof) {
      // The client shut down its side: it sends no more, and still waits for its answers.
      input_ended_ = true;
      return TakeQueries();
    }
    if (ec) return Close();
    if (have_ == 0) query_started_ = Clock::now();
    have_ += n;
    last_active_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    TakeQueries();
  }

  // Hands on every whole query in the buffer, up to the per-connection limit.
  void TakeQueries() {
    size_t at = 0;
    taking_ = true;
    while (!closed_ && pending_ < srv_.opts.tcp_queries_per_connection && have_ - at >= 2) {
      const size_t len = static_cast<size_t>(in_[at] << 8 | in_[at + 1]);
      if (len == 0) break;
      if (have_ - at < 2 + len) break;
      if (pending_ == 0 && !writing_) {
        bool waiting = true;
        // Claimed for eviction meanwhile: the newcomer holds its room, so the query goes unanswered.
        if (!waiting_.compare_exchange_strong(waiting, false)) {
          Close();
          break;
        }
      }
      ++pending_;
      Count(w_.stats.tcp_queries);
      const ByteView msg(in_.data() + at + 2, len);
      at += 2 + len;
      // A blocked name is answered inside this call: Answered must not touch the buffer.
      srv_.HandleTcp(w_, msg, client_, [self = shared_from_this()](Bytes reply) {
        asio::dispatch(self->sock_.get_executor(), [self, reply = std::move(reply)]() mutable {
          self->Answered(std::move(reply));
        });
      });
    }
    taking_ = false;
    if (closed_) return;
    if (have_ - at >= 2 && (in_[at] << 8 | in_[at + 1]) == 0) return Close();  // length 0: the client is done
    // What is left is the start of the next query.
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(at), in_.begin() + static_cast<std::ptrdiff_t>(have_),
              in_.begin());
    if (at > 0 && have_ > at) query_started_ = Clock::now();
    have_ -= at;
    if (input_ended_ && !Busy()) return Close();  // every query read is answered
    ArmTimer();
    ReadMore();
  }

  void Answered(Bytes reply) {
    if (closed_) return;
    --pending_;
    if (reply.empty()) {
      // Nothing to say to this one (a response sent as a query); the others still go.
    } else if (reply.size() > kMaxTcpMessage) {
      // Two bytes cannot frame it; a cut length would desynchronise the client's stream.
      Count(w_.stats.dropped);
      return Close();
    } else {
      Bytes framed(2);
      framed[0] = static_cast<uint8_t>(reply.size() >> 8);
      framed[1] = static_cast<uint8_t>(reply.size());
      framed.insert(framed.end(), reply.begin(), reply.end());
      out_.push_back(std::move(framed));
      WriteNext();
    }
    Settle();
  }

  void WriteNext() {
    if (writing_ || out_.empty() || closed_) return;
    writing_ = true;
    asio::async_write(sock_, asio::buffer(out_.front()), [self = shared_from_this()](std::error_code ec, size_t) {
      self->writing_ = false;
      if (ec || self->closed_) return self->Close();
      self->out_.pop_front();
      self->WriteNext();
      self->Settle();
    });
  }

  // After an answer or a write: idle again when nothing is left in hand, and reading on
  // when the per-connection limit had stopped it.
  void Settle() {
    if (closed_) return;
    if (!Busy()) waiting_.store(true);
    if (taking_) return;  // TakeQueries goes on from here itself
    if (have_ >= 2 && !reading_) return TakeQueries();
    if (input_ended_ && !Busy()) return Close();
    ArmTimer();
    ReadMore();
  }

  void Close();

  Server::Impl& srv_;
  Worker& w_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  Slot slot_;
  std::string client_;
  Clock::time_point query_started_;
  Bytes in_;
  size_t have_ = 0;
  std::deque<Bytes> out_;
  size_t pending_ = 0;  // queries handed on and not yet answered
  bool reading_ = false, writing_ = false, closed_ = false, taking_ = false;
  bool input_ended_ = false;  // the client shut down its side: read no more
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

void Server::Impl::HandleTcp(Worker& w, ByteView msg, std::string_view client, ReplyFn reply) {
  Bytes out;
  if (w.reader) w.reader->Refresh();
  switch (Decide(w, msg, out)) {
    case Outcome::kNothing:
      return reply({});
    case Outcome::kReply:
      reply(std::move(out));
      return ReportBlocked(w);
    case Outcome::kForward:
      return StartForward(w, msg, true, client, std::move(reply));
  }
}

}  // namespace brx::dnsfilter
