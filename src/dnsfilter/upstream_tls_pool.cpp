/*
 * Keeps DNS over TLS connections to one upstream and routes queries through them by ticket. Submit
 * stores the query as an entry and Place hands it to the connection Pick chooses; that connection
 * replaces the DNS ID with a wire ID of its own. TakeAnswers maps the wire ID back to the ticket,
 * and Answered restores the client's ID and calls done. When a connection ends, Lost places each
 * of its queries once more if the handshake had completed, and otherwise fails them and marks the
 * health as failing.
 */
#include "dnsfilter/upstream_tls_pool.h"

#include "dnsfilter/serverimpl.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <deque>

namespace brx::dnsfilter {

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr auto kTlsHandshakeTimeout = 4s;
// A connection without a query for this long is closed; resolvers close theirs sooner or
// later too.
constexpr auto kTlsIdleTimeout = 20s;
constexpr size_t kTlsReadChunk = 16384;
constexpr auto kTlsStalled = 3s;

}  // namespace

// ---- health ----

TlsHealth::TlsHealth() : since_(std::chrono::system_clock::now()) {}

// Returns early when already ok, so since_ keeps the moment the state began rather than the latest
// success.
void TlsHealth::Ok() {
  std::lock_guard lk(mu_);
  if (state_ == "ok") return;
  state_ = "ok";
  error_.clear();
  since_ = std::chrono::system_clock::now();
}

// since_ moves only on entering "failing"; the error text is replaced every time, so it shows the
// latest cause.
void TlsHealth::Failed(std::string why) {
  std::lock_guard lk(mu_);
  if (state_ != "failing") since_ = std::chrono::system_clock::now();
  state_ = "failing";
  error_ = std::move(why);
}

void TlsHealth::Into(Server::UpstreamStatus& out) const {
  std::lock_guard lk(mu_);
  out.state = state_;
  out.error = error_;
  out.since = since_;
}

// ---- the upstream ----

std::shared_ptr<TlsUpstream> TlsUpstream::Make(TlsTarget t, const std::string& ca_file) {
  // The context requires TLS 1.2 or later and a peer certificate checked against ca_file. A bundle
  // that cannot be read does not fail Make: the upstream comes back without ctx and with failing
  // health, and ctx_error becomes the reason Submit gives each query. make_address throws when the
  // address is not an IP address.
  auto u = std::make_shared<TlsUpstream>();
  u->endpoint = tcp::endpoint(asio::ip::make_address(t.address), t.port);
  u->target = std::move(t);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  std::error_code ec;
  ctx.load_verify_file(ca_file, ec);
  if (ec) {
    u->ctx_error = fmt::format("CA bundle {} cannot be read: {}", ca_file, ec.message());
    u->health.Failed(fmt::format("DNS over TLS to {}: {}", u->Where(), u->ctx_error));
    return u;
  }
  u->ctx.emplace(std::move(ctx));
  return u;
}

std::string TlsUpstream::Where() const {
  const auto ep = endpoint.address().is_v6() ? fmt::format("[{}]:{}", target.address, target.port)
                                             : fmt::format("{}:{}", target.address, target.port);
  return target.auth_name.empty() ? ep : fmt::format("{} ({})", ep, target.auth_name);
}

// ---- one connection ----

// One TLS connection: connect, handshake with the certificate checked, then queries written
// as they come (several in one write when they queue up) and answers read as they arrive.
class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
 public:
  // The stream is built on *up_->ctx, so a connection may only be made for an upstream whose ctx
  // is set; Submit and Warm check this before Pick is reached.
  TlsConnection(asio::io_context& io, std::weak_ptr<TlsPool> pool, std::shared_ptr<TlsUpstream> up)
      : pool_(std::move(pool)), up_(std::move(up)), stream_(io, *up_->ctx), timer_(io) {}

  // Counts queries from Send until they are answered, forgotten or ended, including frames still
  // waiting for the handshake.
  size_t InFlight() const { return by_wire_.size(); }
  bool Closed() const { return closed_; }

  // With a name, the name is sent as SNI and the certificate must match it, with no partial
  // wildcards; without one, the certificate must carry the IP address. One timer bounds connect
  // and handshake together to 4 s.
  void Start() {
    SSL* ssl = stream_.native_handle();
    const auto& t = up_->target;
    if (!t.auth_name.empty()) SSL_set_tlsext_host_name(ssl, t.auth_name.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (!t.auth_name.empty()) {
      X509_VERIFY_PARAM_set1_host(param, t.auth_name.c_str(), t.auth_name.size());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, t.address.c_str());
    }
    timer_.expires_after(kTlsHandshakeTimeout);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec && !self->up_now_) self->End("connect and handshake timed out");
    });
    stream_.lowest_layer().async_connect(up_->endpoint, [self = shared_from_this()](std::error_code ec) {
      if (self->closed_) return;
      if (ec) return self->End(fmt::format("connect: {}", ec.message()));
      std::error_code ignore;
      self->stream_.lowest_layer().set_option(tcp::no_delay(true), ignore);
      self->stream_.async_handshake(asio::ssl::stream_base::client, [self](std::error_code ec) {
        if (self->closed_) return;
        if (ec) return self->End(self->HandshakeFailure(ec));
        // Order matters: Idle re-arms the shared timer, which replaces the handshake deadline;
        // Write then flushes the frames queued while connecting, and Read starts taking answers.
        self->up_now_ = true;
        self->last_read_ = std::chrono::steady_clock::now();
        self->was_up_ = true;
        self->up_->health.Ok();
        self->Idle();
        self->Write();
        self->Read();
      });
    });
  }

  // Frames query under a wire ID of this connection's own; the ID goes back on the answer.
  uint16_t Send(uint64_t ticket, ByteView query) {
    // IDs wrap past 65535 and skip those still in flight, so no two live queries on one connection
    // share an ID.
    uint16_t id = next_id_++;
    while (by_wire_.count(id)) id = next_id_++;
    by_wire_[id] = ticket;
    Bytes frame(query.size() + 2);
    frame[0] = static_cast<uint8_t>(query.size() >> 8);
    frame[1] = static_cast<uint8_t>(query.size());
    std::copy(query.begin(), query.end(), frame.begin() + 2);
    // The frame's bytes 2 and 3 are the query's own DNS ID; they are overwritten with the wire ID.
    // The client's ID stays in the pool's entry and is put back in Answered.
    frame[2] = static_cast<uint8_t>(id >> 8);
    frame[3] = static_cast<uint8_t>(id);
    queued_.push_back(std::move(frame));
    if (up_now_) Write();
    return id;
  }

  // A query given up on (timed out, shed). When nothing at all came back for a while the
  // connection is taken for dead: its other queries move to a fresh one.
  void Forget(uint16_t wire_id) {
    by_wire_.erase(wire_id);
    if (closed_) return;
    // For example, if the last bytes arrived 5 s ago and a query is now given up on, End runs and
    // the pool places the remaining queries elsewhere. Before the handshake the handshake timer
    // covers this case instead.
    if (up_now_ && std::chrono::steady_clock::now() - last_read_ > kTlsStalled) return End("no answer for 3 s");
    if (by_wire_.empty()) Idle();
  }

  // Ends the connection without a word to the pool (the pool is going).
  void Abandon() {
    // closed_ is set first, so handlers that complete after the close neither call End nor reach
    // the pool.
    closed_ = true;
    Shut();
  }

 private:
  std::string HandshakeFailure(const std::error_code& ec) {
    // A rejected certificate is told apart from other handshake errors and named with the name it
    // was checked against.
    const long verify = SSL_get_verify_result(stream_.native_handle());
    if (verify != X509_V_OK)
      return fmt::format("certificate not accepted for {}: {}", up_->target.CheckedName(),
                         X509_verify_cert_error_string(verify));
    return fmt::format("TLS handshake: {}", ec.message());
  }

  // writing_ allows only one write at a time, and out_ must stay unchanged until that write
  // completes. Frames that arrive meanwhile wait in queued_ and go out in the next batch, sent
  // from the completion handler.
  void Write() {
    if (writing_ || queued_.empty() || closed_) return;
    // Everything queued goes out in one write: one TLS record for a burst of queries.
    out_.clear();
    for (auto& f : queued_) out_.insert(out_.end(), f.begin(), f.end());
    queued_.clear();
    writing_ = true;
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](std::error_code ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      if (ec) return self->End(fmt::format("write: {}", ec.message()));
      self->Write();
    });
  }

  void Read() {
    const size_t have = in_.size();
    // The buffer grows by one chunk and then shrinks back to what arrived, so unparsed bytes from
    // earlier reads stay at the front.
    in_.resize(have + kTlsReadChunk);
    stream_.async_read_some(asio::buffer(in_.data() + have, kTlsReadChunk),
                            [self = shared_from_this(), have](std::error_code ec, size_t n) {
                              self->in_.resize(have + n);
                              if (self->closed_) return;
                              self->last_read_ = std::chrono::steady_clock::now();
                              if (ec) {
                                // A TLS stream cut without a closing alert counts as the resolver
                                // closing, like a plain end of file.
                                const bool eof = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
                                return self->End(eof ? "closed by the resolver" : fmt::format("read: {}", ec.message()));
                              }
                              self->TakeAnswers();
                              if (!self->closed_) self->Read();
                            });
  }

  // Takes every whole frame and leaves a partial one for the next read: with one 42-byte frame and
  // 2 more bytes buffered, one answer is taken and 2 bytes remain. Frames shorter than a header,
  // or with an ID no longer in flight, are skipped.
  void TakeAnswers() {
    size_t at = 0;
    std::vector<std::pair<uint64_t, Bytes>> answered;
    while (in_.size() - at >= 2) {
      const size_t len = static_cast<size_t>(in_[at] << 8 | in_[at + 1]);
      if (in_.size() - at - 2 < len) break;
      if (len >= kHeaderLen) {
        const uint16_t id = static_cast<uint16_t>(in_[at + 2] << 8 | in_[at + 3]);
        if (auto it = by_wire_.find(id); it != by_wire_.end()) {
          answered.emplace_back(it->second, Bytes(in_.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                                  in_.begin() + static_cast<std::ptrdiff_t>(at + 2 + len)));
          by_wire_.erase(it);
        }
      }
      at += 2 + len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    if (by_wire_.empty()) Idle();
    auto pool = pool_.lock();
    if (!pool) return;
    // Answers go to the pool only after in_ and by_wire_ are settled, so the callbacks see this
    // connection in a consistent state.
    for (auto& [ticket, answer] : answered) pool->Answered(*this, ticket, std::move(answer));
  }

  void Idle() {
    timer_.expires_after(kTlsIdleTimeout);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
      // Re-arming cancels the earlier wait. The emptiness check lets a query sent after arming
      // keep the connection open.
      if (!ec && self->by_wire_.empty()) self->End("idle");
    });
  }

  // Runs once. Every ticket still in flight goes to the pool, together with whether the handshake
  // ever completed; that flag decides whether the tickets are retried or failed.
  void End(const std::string& why) {
    if (closed_) return;
    closed_ = true;
    Shut();
    std::vector<uint64_t> tickets;
    tickets.reserve(by_wire_.size());
    for (const auto& [id, t] : by_wire_) tickets.push_back(t);
    by_wire_.clear();
    if (auto pool = pool_.lock()) pool->Lost(*this, std::move(tickets), why, was_up_);
  }

  void Shut() {
    std::error_code ec;
    timer_.cancel();
    stream_.lowest_layer().close(ec);
  }

  std::weak_ptr<TlsPool> pool_;
  std::shared_ptr<TlsUpstream> up_;
  asio::ssl::stream<tcp::socket> stream_;
  asio::steady_timer timer_;
  std::unordered_map<uint16_t, uint64_t> by_wire_;  // wire ID -> the pool's ticket
  std::deque<Bytes> queued_;
  Bytes out_, in_;
  std::chrono::steady_clock::time_point last_read_{};
  uint16_t next_id_ = 0;
  bool up_now_ = false, was_up_ = false, writing_ = false, closed_ = false;
};

// ---- the pool ----

TlsPool::TlsPool(asio::io_context& io, std::shared_ptr<TlsUpstream> up) : io_(io), up_(std::move(up)) {}

TlsPool::~TlsPool() {
  // Abandon rather than End, so no ticket goes back to the pool through Lost.
  for (auto& c : conns_) c->Abandon();
}

// Drops closed connections and takes the one with the fewest queries in flight. A new connection
// starts only when even that one holds kQueriesPerConnection or more and fewer than
// kMaxConnections exist; at the cap the least loaded one takes the query regardless.
std::shared_ptr<TlsConnection> TlsPool::Pick() {
  std::erase_if(conns_, [](const auto& c) { return c->Closed(); });
  std::shared_ptr<TlsConnection> best;
  for (auto& c : conns_)
    if (!best || c->InFlight() < best->InFlight()) best = c;
  if (best && (best->InFlight() < kQueriesPerConnection || conns_.size() >= kMaxConnections)) return best;
  auto c = std::make_shared<TlsConnection>(io_, weak_from_this(), up_);
  conns_.push_back(c);
  c->Start();
  return c;
}

void TlsPool::Place(uint64_t ticket, Entry& e) {
  e.conn = Pick();
  // The connection and wire ID stay in the entry so that Cancel can reach the query on its
  // connection.
  e.wire_id = e.conn->Send(ticket, e.query);
}

uint64_t TlsPool::Submit(ByteView query, Done done) {
  const uint64_t ticket = ++next_ticket_;
  // Without a header there is no ID to carry the answer back by.
  const std::string_view refused = !up_->ctx ? std::string_view(up_->ctx_error)
                                   : query.size() < kHeaderLen ? std::string_view("query shorter than a DNS header")
                                                               : std::string_view();
  if (!refused.empty()) {
    // The query fails, later, as every failure does; a missing bundle is in health already.
    asio::post(io_, [done = std::move(done), why = std::string(refused)] { done(why, {}); });
    return ticket;
  }
  Entry& e = entries_[ticket];
  e.query.assign(query.begin(), query.end());
  e.done = std::move(done);
  Place(ticket, e);
  return ticket;
}

void TlsPool::Cancel(uint64_t ticket) {
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  // An unknown ticket (already answered, failed or refused) is ignored. Forget may judge the
  // connection stalled and end it.
  if (it->second.conn) it->second.conn->Forget(it->second.wire_id);
  entries_.erase(it);
}

void TlsPool::Warm() {
  // Opens one connection ahead of the first query, only when the CA bundle loaded and no
  // connection exists.
  if (up_->ctx && conns_.empty()) Pick();
}

void TlsPool::Answered(TlsConnection&, uint64_t ticket, Bytes answer) {
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  // done is moved out and the entry erased before done runs, so a callback that calls Submit or
  // Cancel finds the map already settled.
  Done done = std::move(it->second.done);
  // Puts the client's own ID back in place of the wire ID.
  answer[0] = it->second.query[0];
  answer[1] = it->second.query[1];
  entries_.erase(it);
  up_->health.Ok();
  done({}, std::move(answer));
}

void TlsPool::Lost(TlsConnection&, std::vector<uint64_t> tickets, const std::string& why, bool was_up) {
  const std::string said = fmt::format("DNS over TLS to {}: {}", up_->Where(), why);
  if (!was_up) up_->health.Failed(said);
  std::vector<Done> failed;
  for (uint64_t t : tickets) {
    auto it = entries_.find(t);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    // Each ticket is placed again at most once. For example, if a working connection drops with
    // tickets 7 and 8, where 8 was already retried once, 7 goes to another pick (possibly a new
    // connection) and 8 fails with said.
    if (was_up && !e.retried) {
      e.retried = true;
      Place(t, e);
      continue;
    }
    failed.push_back(std::move(e.done));
    entries_.erase(it);
  }
  // The callbacks run after the loop, so entries_ does not change under it.
  for (auto& done : failed) done(said, {});
}

// ---- the forwarder's side ----

std::shared_ptr<TlsPool> Server::Impl::TlsPoolFor(Worker& w, const Upstream& u) {
  // A pool of an upstream no longer configured lives on only for the forwards it carries.
  if (!w.tls || &w.tls->Upstream() != u.tls.get()) w.tls = std::make_shared<TlsPool>(w.io, u.tls);
  return w.tls;
}

void Server::Impl::WarmTlsLocked() {
  if (!serving || stopped || workers.empty()) return;
  auto u = Snapshot();
  if (!u->tls) return;
  Worker& w = *workers[0];
  // Pools are touched only on their own loop, hence the post to worker 0. The snapshot is compared
  // again there, so a configuration change made in the meantime does not warm a stale upstream.
  asio::post(w.io, [this, &w, u] {
    if (Snapshot() == u) TlsPoolFor(w, *u)->Warm();
  });
}

}  // namespace brx::dnsfilter
