/*
 * Runs the filtering forwarder with one worker per thread, each owning an io loop and one UDP
 * socket of a reuse-port group, plus a TCP acceptor on the first worker's loop. Each message
 * passes through Decide, which counts it and then drops it, writes a FORMERR or block reply into
 * the caller's buffer, or hands it on to be forwarded. The configuration is replaced whole under
 * cfg_mu with a generation count, and pausing is a millisecond deadline read without a lock.
 * ListenAndServe binds and starts everything under life_mu. Shutdown stops the loops, joins the
 * threads and then closes the sockets, and a closer thread calls it on the caller's cancellation
 * or on Stop.
 */
#include "dnsfilter/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/rlimit.h"
#include "dnsfilter/query.h"
#include "dnsfilter/serverimpl.h"
#include "dnsfilter/upstream_tls_pool.h"

namespace brx::dnsfilter {

namespace {

using reuse_port = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

// Only a literal IPv4 or IPv6 address parses; a host name yields nothing and no lookup is made.
std::optional<asio::ip::address> NumericAddress(const std::string& host) {
  std::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

std::string ClientKey(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ClientKey(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return std::string(b.begin(), b.end());
}

bool SameEndpoint(const asio::ip::address& a, uint16_t ap, const asio::ip::address& b, uint16_t bp) {
  auto plain = [](const asio::ip::address& x) {
    if (x.is_v6() && x.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, x.to_v6()));
    return x;
  };
  return ap == bp && plain(a) == plain(b);
}

// Starts from the upstream of a default Config. A public suffix list that fails to load is only
// logged, and suffixes keeps its default.
Server::Impl::Impl(std::shared_ptr<const dnsset::Set> s, OnBlockFn ob, LogFn l, Options o)
    : set(std::move(s)), on_block(std::move(ob)), log(l), errors(l), opts(o) {
  cfg = MakeUpstream(Config{});
  std::string why;
  if (auto list = PublicSuffixes::Load(opts.public_suffix_list, &why)) {
    suffixes = std::move(*list);
  } else if (log) {
    log(fmt::format("public suffix list {}: {}; zones are the last two labels", opts.public_suffix_list, why));
  }
}

Server::Impl::~Impl() {
  // The acceptor's pending operation holds a socket of another loop: it goes first, then
  // the loops.
  acceptor.reset();
  shed_watch.reset();
  for (auto& w : workers) w.reset();
}

// A nonzero deadline in Unix milliseconds that has not passed yet means paused. 0 means not
// paused, which is why PauseUntil stores at least 1.
bool Server::Impl::Paused() const {
  const int64_t until = paused_until_ms.load(std::memory_order_relaxed);
  return until != 0 && std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() < until;
}

// A numeric upstream is compared with kListenAddress and with the address actually bound. An
// upstream given as a host name is never taken for this forwarder.
bool Server::Impl::IsSelf(const Upstream& u) const {
  if (!u.numeric) return false;
  const auto prod = SplitHostPort(std::string(kListenAddress));
  if (SameEndpoint(*u.numeric, u.target->port, asio::ip::make_address(prod->host), prod->port)) return true;
  return local && SameEndpoint(*u.numeric, u.target->port, local->address(), local->port());
}

// Builds an immutable Upstream. A TLS upstream takes its target from the parsed TLS form and
// reuses the current TlsUpstream when the target is unchanged; any other upstream is split as
// host:port. numeric is set only for a literal address.
std::shared_ptr<const Upstream> Server::Impl::MakeUpstream(Config conf) const {
  auto u = std::make_shared<Upstream>();
  u->conf = std::move(conf);
  if (auto t = ParseTlsUpstream(u->conf.upstream)) {
    u->target = HostPort{t->address, t->port};
    // A push of unchanged DNS settings keeps the resolver's connections and its health.
    const auto now = Snapshot();
    u->tls = now && now->tls && now->tls->target == *t ? now->tls : TlsUpstream::Make(std::move(*t), opts.tls_ca_file);
  } else {
    u->target = SplitHostPort(u->conf.upstream);
  }
  if (u->target) u->numeric = NumericAddress(u->target->host);
  return u;
}

// An upstream pointing at this forwarder is swapped for kDefaultUpstream, keeping the other
// settings. One that is not host:port is kept and logged. The result is stored under cfg_mu, and
// cfg_gen is then bumped with release ordering.
void Server::Impl::Configure(Config conf) {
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

// Counts the fault and logs it through the throttled log, so a storm of socket errors yields at
// most one line a second.
void Server::Impl::Fault(Counters& c, std::string_view what, const std::error_code& ec) {
  Count(c.socket_errors);
  errors.Line(fmt::format("{} error: {}", what, ec.message()));
}

// Re-arms itself every second on the first worker's loop. Any error code, such as cancellation at
// shutdown, ends the chain.
void Server::Impl::WatchSheds() {
  shed_watch->expires_after(std::chrono::seconds(1));
  shed_watch->async_wait([this](std::error_code ec) {
    if (ec) return;
    ReportSheds();
    WatchSheds();
  });
}

// Sums the shed counters over all workers and logs the change since the last report. For example,
// a total of 40 against 10 reported logs "shed 30", but only once the latest shed is a second old,
// so a burst gives one line at its end.
void Server::Impl::ReportSheds() {
  ShedCounts now;
  int64_t first = 0, last = 0;
  for (const auto& w : workers) {
    now.behind += w->stats.shed_behind.load(std::memory_order_relaxed);
    now.at_limit += w->stats.shed_at_limit.load(std::memory_order_relaxed);
    now.waited += w->stats.shed_waited.load(std::memory_order_relaxed);
    const int64_t f = w->stats.first_shed.load(std::memory_order_relaxed);
    if (f && (!first || f < first)) first = f;
    last = std::max(last, w->stats.last_shed.load(std::memory_order_relaxed));
  }
  if (now.Total() == shed_reported.Total()) return;
  // One line a burst, once a second has passed without a shed forward.
  const int64_t since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  if (since - last < 1'000'000'000) return;
  // A burst whose start was not recorded is reported as lasting 0.0 s.
  if (!first) first = last;
  // Clearing first_shed lets the next burst record its own start. shed_reported advances even when
  // no log is set.
  for (const auto& w : workers) w->stats.first_shed.store(0, std::memory_order_relaxed);
  if (log)
    log(fmt::format("overloaded: shed {} forwards in {:.1f} s, {} behind a busy thread, {} at the in-flight "
                    "limit of {}, {} that waited {} s in the socket",
                    now.Total() - shed_reported.Total(), static_cast<double>(last - first) / 1e9,
                    now.behind - shed_reported.behind, now.at_limit - shed_reported.at_limit, max_in_flight,
                    now.waited - shed_reported.waited,
                    std::chrono::duration_cast<std::chrono::duration<double>>(opts.give_up_after).count()));
  shed_reported = now;
}

// The work guard keeps run from returning while the loop is idle, so run returns only once the
// loop is stopped. After a handler throws, the loop is run again instead of ending the thread.
void Server::Impl::RunThread(Worker& w) {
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

// Does nothing after its first call. Sockets and the acceptor are closed only after every worker
// thread has been joined.
void Server::Impl::Shutdown() {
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

// Classifies with this worker's own reader, question, hashes and match, so each query reuses the
// same storage.
Server::Impl::Outcome Server::Impl::Decide(Worker& w, ByteView msg, Bytes& out) {
  switch (ClassifyInto(msg, w.reader ? &*w.reader : nullptr, w.q, w.hashes, w.match)) {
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
      if (on_block || on_block_batch) {
        // The blocked entries are reused across batches, and the list grows only when all of them
        // are in use. blocked_count says how many are filled until ReportBlocked empties the
        // batch.
        if (w.blocked_count == w.blocked.size()) w.blocked.emplace_back();
        auto& b = w.blocked[w.blocked_count++];
        b.name.assign(w.q.name);
        // Only a name asked in canonical form had the same spelling looked up.
        if (w.hashes.Usable()) b.match = w.match;
        else b.match.reset();
      }
      // When the config gives no block address, BlockAnswerInto answers NXDOMAIN.
      BlockAnswerInto(out, msg, w.q.type, Conf(w)->conf.BlockAddress());
      return Outcome::kReply;
    case Verdict::kForward:
      break;
  }
  return Outcome::kForward;
}

// Hands the batch to the batch hook when one is set, otherwise calls on_block once per name. Each
// call is caught and logged, so a throwing hook never reaches the io loop. The count is reset
// before any hook runs, so a throw still empties the batch.
void Server::Impl::ReportBlocked(Worker& w) {
  if (w.blocked_count == 0) return;
  const size_t n = std::exchange(w.blocked_count, 0);
  const auto guarded = [this](auto&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      errors.Line(fmt::format("block hook error: {}", e.what()));
    }
  };
  if (on_block_batch) {
    w.blocked_views.clear();
    for (size_t i = 0; i < n; ++i) w.blocked_views.push_back({w.blocked[i].name, set.get(), w.blocked[i].match});
    guarded([&] { on_block_batch(w.blocked_views); });
  } else {
    for (size_t i = 0; i < n; ++i) guarded([&] { on_block(w.blocked[i].name); });  // one name's failure is its own
  }
}

// Refreshes this worker's reader of the domain set every second, on the worker's own loop, until
// the timer is cancelled.
void Server::Impl::Freshen(Worker& w) {
  w.freshen.expires_after(std::chrono::seconds(1));
  w.freshen.async_wait([this, &w](std::error_code ec) {
    if (ec) return;
    if (w.reader) w.reader->Refresh();
    Freshen(w);
  });
}

Server::Server(std::shared_ptr<const dnsset::Set> set, OnBlockFn on_block, LogFn log)
    : Server(std::move(set), std::move(on_block), std::move(log), Options{}) {}

Server::Server(std::shared_ptr<const dnsset::Set> set, OnBlockFn on_block, LogFn log, Options opts)
    : impl_(std::make_unique<Impl>(std::move(set), std::move(on_block), std::move(log), opts)) {}

Server::~Server() { Stop(); }

// Builds the config from the three settings and publishes it, then calls WarmTlsLocked while
// holding life_mu.
void Server::SetConfig(bool nxdomain, std::string_view ipv4, std::string_view upstream) {
  Config c;
  c.block_nxd = nxdomain;
  c.block_ipv4 = ParseBlockAddress(ipv4);
  c.upstream = NormalizeUpstream(upstream);
  impl_->Configure(std::move(c));
  std::lock_guard lock(impl_->life_mu);
  impl_->WarmTlsLocked();
}

Config Server::Conf() const { return impl_->Snapshot()->conf; }

// Worker threads read on_block_batch without a lock in Decide and ReportBlocked, so it may only be
// set before serving starts.
void Server::SetOnBlockBatch(OnBlockBatchFn fn) {
  std::lock_guard lock(impl_->life_mu);
  if (impl_->serving) throw Error("forwarder: the block hook is set before serving");
  impl_->on_block_batch = std::move(fn);
}

Server::UpstreamStatus Server::UpstreamState() const {
  const auto u = impl_->Snapshot();
  UpstreamStatus s;
  s.upstream = u->conf.upstream;
  s.encrypted = u->tls != nullptr;
  if (u->tls) u->tls->health.Into(s);
  return s;
}

// A time at or before the epoch is stored as 1, because 0 means not paused; such a pause has
// already ended.
void Server::PauseUntil(std::chrono::system_clock::time_point until) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
  impl_->paused_until_ms.store(std::max<int64_t>(ms, 1));
}

void Server::Resume() { impl_->paused_until_ms.store(0); }

bool Server::Blocking() const { return !impl_->Paused(); }

// Starts at most once, under life_mu. It throws when already started or stopped, or when address
// is not a literal IP and port. It then binds the UDP group and TCP acceptor, sets the limits,
// arms the handlers, and starts the worker threads and the closer.
void Server::ListenAndServe(const Ctx& ctx, std::string_view address) {
  Impl& m = *impl_;
  std::lock_guard lock(m.life_mu);
  if (m.serving || m.stopped) throw Error(fmt::format("listen {}: forwarder already started", address));
  const auto hp = SplitHostPort(address);
  const auto addr = hp ? NumericAddress(hp->host) : std::nullopt;
  if (!addr) throw Error(fmt::format("listen {}: not an IP address and port", Quote(address)));

  // A thread option of zero or less uses DefaultThreads: the cores this process may run on, capped
  // at 4.
  const size_t nthreads = m.opts.threads > 0 ? static_cast<size_t>(m.opts.threads) : DefaultThreads();
  for (size_t i = 0; i < nthreads; ++i) {
    m.workers.push_back(std::make_unique<Worker>());
    // Each worker reads the set through its own reader, which Freshen refreshes.
    if (m.set) m.workers.back()->reader.emplace(*m.set);
  }

  // With port 0 the system picks the UDP port, and TCP may find that port taken; pick again
  // a few times before giving up.
  const int attempts = hp->port == 0 ? 20 : 1;
  std::vector<udp::socket> group;
  std::optional<tcp::acceptor> acc;
  udp::endpoint bound;
  // The loop ends once the acceptor is bound. A fixed port gets one attempt, so any error there
  // throws.
  for (int i = 0; i < attempts && !acc; ++i) {
    std::error_code ec;
    group.clear();
    bound = udp::endpoint(*addr, hp->port);
    // The reuse-port group would quietly take in a second forwarder: on a fixed port, and on
    // port 0 too, where the system may pick the port of another group of the same user.
    // Bind alone first, so a port in use fails as it always did and port 0 is one nobody has.
    {
      udp::socket probe(m.workers[0]->io);
      probe.open(bound.protocol(), ec);
      if (!ec) probe.bind(bound, ec);
      if (!ec) bound = probe.local_endpoint(ec);
      if (ec) throw Error(fmt::format("listen udp {}: {}", address, ec.message()));
    }
    for (auto& w : m.workers) {
      udp::socket& us = group.emplace_back(w->io);
      us.open(bound.protocol(), ec);
      if (!ec) us.set_option(reuse_port(true), ec);
      if (!ec) us.bind(bound, ec);
      if (ec && hp->port == 0 && i + 1 < attempts) break;  // the port went to someone else meanwhile
      if (ec) throw Error(fmt::format("listen udp {}: {}", address, ec.message()));
    }
    // The group failed while more attempts remain: try again with a newly picked port.
    if (ec) continue;

    acc.emplace(m.workers[0]->io);
    const tcp::endpoint tep(*addr, bound.port());
    acc->open(tep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(tep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    // TCP could not take the port the UDP group holds. Both are dropped to try a new port, and the
    // last attempt throws.
    if (ec) {
      acc.reset();
      group.clear();
      if (i + 1 == attempts) throw Error(fmt::format("listen tcp {}: {}", address, ec.message()));
    }
  }

  // udp_rcvbuf ends as the smallest buffer granted to any socket of the group. A socket whose size
  // cannot be read counts as 0.
  m.udp_rcvbuf = UINT64_MAX;
  for (size_t i = 0; i < group.size(); ++i) {
    m.udp_rcvbuf = std::min(m.udp_rcvbuf, RaiseReceiveBuffer(group[i].native_handle()));
    // Kernel receive times: how long a datagram waited tells a thread it is behind.
    const int on = 1;
    ::setsockopt(group[i].native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Socket i goes to worker i, because the group was built in worker order.
    m.workers[i]->sock.emplace(std::move(group[i]));
  }
  // Without a configured bound, the limit comes from the soft file limit, less a reserve, the TCP
  // clients, one descriptor per UDP socket and the acceptor. For example, a limit of 1024 reserves
  // 256, and with 100 clients and 5 sockets it leaves 663.
  m.max_in_flight = m.opts.max_in_flight
                        ? m.opts.max_in_flight
                        : InFlightBound(CurrentFileLimit().soft, m.opts.max_tcp_connections, nthreads + 1);
  m.forwards.SetLimit(m.max_in_flight);
  m.acceptor.emplace(std::move(*acc));
  // accept_retry points at the retry of worker 0, whose loop runs the acceptor.
  m.accept_retry = &m.workers[0]->retry;
  m.local = bound;
  m.serving = true;
  // An upstream set before binding may turn out to be this very address.
  m.Configure(m.Snapshot()->conf);

  // Handlers are armed before the threads start, so every loop already has work when run begins.
  for (auto& w : m.workers) {
    m.ArmUdp(*w);
    m.Freshen(*w);
  }
  m.ArmAccept();
  m.shed_watch.emplace(m.workers[0]->io);
  m.WatchSheds();
  for (auto& w : m.workers) w->thread = std::thread([&m, &w = *w] { m.RunThread(w); });
  m.WarmTlsLocked();

  // The closer: waits for the caller's cancellation or our own Stop, then closes both.
  m.closer = std::jthread([&m, outer = ctx.Stop()](std::stop_token own) {
    // Cancelling the caller's context wakes the wait. Taking wake_mu first keeps the notify from
    // landing between the predicate check and the sleep.
    std::stop_callback wake_on_outer(outer, [&m] {
      { std::lock_guard g(m.wake_mu); }
      m.wake.notify_all();
    });
    {
      std::unique_lock lk(m.wake_mu);
      // Returns when Stop requests a stop through own, or when the caller's context is cancelled.
      m.wake.wait(lk, own, [&] { return outer.stop_requested(); });
    }
    m.Shutdown();
  });
}

// Shutdown runs here first, then the closer is asked to stop and joined, and its own Shutdown call
// does nothing.
void Server::Stop() {
  impl_->Shutdown();
  if (impl_->closer.joinable()) {
    impl_->closer.request_stop();
    impl_->closer.join();
  }
}

// 0 until bound, then the port actually bound, which tells a caller that asked for port 0 which
// port it got.
uint16_t Server::Port() const { return impl_->local ? impl_->local->port() : 0; }

bool Server::Serving() const {
  std::lock_guard lock(impl_->life_mu);
  return impl_->serving && !impl_->stopped;
}

// Sums the acceptor's counters and every worker's counters, reporting the three shed causes as one
// count. Each load is relaxed, so the totals are not one consistent snapshot.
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
    s.forwards_shed += v(c.shed_behind) + v(c.shed_at_limit) + v(c.shed_waited);
    s.forwards_failed += v(c.forwards_failed);
    s.forwards_timed_out += v(c.forwards_timed_out);
  };
  add(impl_->accept_stats);
  for (const auto& w : impl_->workers) add(w->stats);
  // The receive buffer reads 0 until serving starts.
  s.udp_receive_buffer = impl_->serving ? impl_->udp_rcvbuf : 0;
  return s;
}

size_t Server::InFlightLimit() const { return impl_->max_in_flight; }

}  // namespace brx::dnsfilter
