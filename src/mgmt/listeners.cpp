/*
 * Keeps one HttpServer per wanted management port in step with the stored intent. Each Reconcile
 * pass, under mu_ throughout, loads the listener rows, shuts down servers whose port is no longer
 * wanted, tries to make and load the TLS pair, shuts down the plain servers that were waiting for
 * that pair, and starts every wanted port that has no server. Start runs one pass and then a
 * fixed-period Loop that repeats it. Stop calls the loop's Stop and then Shutdown, which stops
 * every server in parallel.
 */
#include "mgmt/listeners.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fsutil.h"

namespace brx::mgmt {

Listeners::Listeners(store::Store& st, std::shared_ptr<Handler> handler, ListenerOptions opts)
    : st_(st), handler_(std::move(handler)), opts_(std::move(opts)) {
  // Every log call below uses opts_.log without a check, so an empty one is replaced by a log that
  // discards.
  if (!opts_.log) opts_.log = DiscardLog();
}

Listeners::~Listeners() { Stop(); }

void Listeners::Stop() {
  if (loop_) loop_->Stop();
  Shutdown();
}

void Listeners::Reconcile(const Ctx& ctx) {
  const auto in = st_.LoadIntent(ctx, store::IntentRules::LeftOut);
  std::lock_guard lk(mu_);
  std::map<int, std::string> desired;
  for (const auto& l : in.MgmtListeners)
    if (l.Enabled == 1 && l.Port > 0 && l.Port < 65536) desired[static_cast<int>(l.Port)] = l.Iface;

  for (auto it = running_.begin(); it != running_.end();) {
    if (desired.count(it->first)) {
      ++it;
      continue;
    }
    opts_.log(fmt::format("API listener on :{} disabled in intent \xe2\x80\x94 stopping", it->first));
    it->second->Shutdown(opts_.grace);
    awaitingTLS_.erase(it->first);
    it = running_.erase(it);
  }
  // Forgets the last logged line of ports no longer wanted, so a port enabled again logs its
  // refusal afresh.
  for (auto it = lastRefusal_.begin(); it != lastRefusal_.end();) it = desired.count(it->first) ? std::next(it) : lastRefusal_.erase(it);

  const std::string cert = opts_.dataDir + "/tls/cert.pem", key = opts_.dataDir + "/tls/key.pem";
  std::string pairErr;
  if (opts_.makePair) {
    try {
      opts_.makePair();
    } catch (const std::exception& e) {
      pairErr = e.what();
    }
    // Logged only when the error differs from the last pass's, so a failure repeated every period
    // appears once; a success resets it.
    if (!pairErr.empty() && pairErr != lastPairError_) opts_.log("tls certificate: " + pairErr);
    lastPairError_ = pairErr;
  }
  std::shared_ptr<boost::asio::ssl::context> tls;
  bool pairPresent = false;
  std::string tlsErr;
  try {
    // With either half on disk, a load failure means a bad pair rather than a missing one, and its
    // text joins the wan refusal.
    pairPresent = fs::Exists(cert) || fs::Exists(key);
    tls = LoadTLS(cert, key);
  } catch (const std::exception& e) {
    tlsErr = e.what();
  }
  // The box's own pair is still to be made: a plain server then takes no password.
  const bool tlsMeant = !tls && !pairPresent && opts_.makePair;
  // Servers waiting for the pair are shut down and erased here, so the loop below starts them
  // again on the same port with TLS.
  if (tls) {
    for (const auto& [port, iface] : awaitingTLS_) {
      opts_.log(fmt::format("API ({}) on :{}: the TLS pair is there now \xe2\x80\x94 starting again with TLS", iface, port));
      running_.at(port)->Shutdown(opts_.grace);
      running_.erase(port);
    }
    awaitingTLS_.clear();
  }

  const auto refuse = [&](int port, const std::string& line) {
    if (lastRefusal_[port] != line) opts_.log(line);
    lastRefusal_[port] = line;
  };
  for (const auto& [port, iface] : desired) {
    if (running_.count(port)) continue;
    const std::string addr = fmt::format(":{}", port);
    // A wan listener never runs without TLS; refuse logs its line only when it differs from the
    // last one for that port.
    if (!tls && iface == "wan") {
      refuse(port, fmt::format("API (wan) on {} not started: no usable TLS pair{}{} \xe2\x80\x94 logins never cross the WAN in clear",
                               addr, pairPresent ? ": " : "", pairPresent ? tlsErr : ""));
      continue;
    }
    ServerOptions so = opts_.server;
    so.port = static_cast<unsigned short>(port);
    so.tls = tls;
    if (!so.log) so.log = opts_.log;
    if (tlsMeant)
      so.signInRefusal = fmt::format(
          "sign-in refused: this listener has no TLS certificate yet ({}), and a password is never taken over plain HTTP; "
          "the box tries again every few seconds",
          pairErr.empty() ? "the certificate pair is missing" : pairErr);
    auto srv = std::make_unique<HttpServer>(so, handler_);
    try {
      srv->Start();
    } catch (const std::exception& e) {
      // Not kept: the next pass tries the port again.
      refuse(port, fmt::format("API {} error: {}", addr, e.what()));
      continue;
    }
    // Cleared on success, so a later failure on this port is logged again.
    lastRefusal_.erase(port);
    if (tls) opts_.log(fmt::format("API ({}) listening on {} (TLS)", iface, addr));
    else if (tlsMeant) opts_.log(fmt::format("API ({}) listening on {} (PLAINTEXT \xe2\x80\x94 no cert; sign-ins refused until the TLS pair is made)", iface, addr));
    else opts_.log(fmt::format("API ({}) listening on {} (PLAINTEXT \xe2\x80\x94 no cert)", iface, addr));
    if (tlsMeant) awaitingTLS_[port] = iface;
    running_[port] = std::move(srv);
  }
}

void Listeners::Start(const Ctx& ctx) {
  std::string firstErr;
  try {
    Reconcile(ctx);
  } catch (const std::exception& e) {
    firstErr = e.what();
  }
  Loop::Options lo;
  lo.period = opts_.period;
  lo.firstDelay = opts_.period;
  lo.timing = Loop::Timing::Fixed;
  lo.name = "listener reconcile";
  lo.log = opts_.log;
  lo.atStop = [this] { Shutdown(); };
  loop_ = std::make_unique<Loop>(ctx, lo, [this](const Ctx& c) { Reconcile(c); });
  // The caller logs it ("api start error: ..."); the loop above retries regardless.
  if (!firstErr.empty()) throw Error(firstErr);
}

void Listeners::Shutdown() {
  std::lock_guard lk(mu_);
  std::vector<std::thread> stops;
  // Each server shuts down on its own thread, so the total wait is about one stopGrace rather than
  // one per port.
  for (auto& [port, srv] : running_) stops.emplace_back([&, s = srv.get()] { s->Shutdown(opts_.stopGrace); });
  for (auto& t : stops) t.join();
  running_.clear();
  awaitingTLS_.clear();
}

std::map<int, bool> Listeners::Running() const {
  std::lock_guard lk(mu_);
  std::map<int, bool> out;
  for (const auto& [port, srv] : running_) out[port] = srv->TLS();
  return out;
}

}  // namespace brx::mgmt
