#include "mgmt/listeners.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/fsutil.h"

namespace brx::mgmt {

Listeners::Listeners(store::Store& st, std::shared_ptr<Handler> handler, ListenerOptions opts)
    : st_(st), handler_(std::move(handler)), opts_(std::move(opts)) {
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
    it = running_.erase(it);
  }
  for (auto it = lastRefusal_.begin(); it != lastRefusal_.end();) it = desired.count(it->first) ? std::next(it) : lastRefusal_.erase(it);

  std::shared_ptr<boost::asio::ssl::context> tls;
  bool pairPresent = false;
  const std::string cert = opts_.dataDir + "/tls/cert.pem", key = opts_.dataDir + "/tls/key.pem";
  std::string tlsErr;
  try {
    pairPresent = fs::Exists(cert) || fs::Exists(key);
    tls = LoadTLS(cert, key);
  } catch (const std::exception& e) {
    tlsErr = e.what();
  }

  const auto refuse = [&](int port, const std::string& line) {
    if (lastRefusal_[port] != line) opts_.log(line);
    lastRefusal_[port] = line;
  };
  for (const auto& [port, iface] : desired) {
    if (running_.count(port)) continue;
    const std::string addr = fmt::format(":{}", port);
    if (!tls && iface == "wan") {
      refuse(port, fmt::format("API (wan) on {} not started: no usable TLS pair{}{} \xe2\x80\x94 logins never cross the WAN in clear",
                               addr, pairPresent ? ": " : "", pairPresent ? tlsErr : ""));
      continue;
    }
    ServerOptions so = opts_.server;
    so.port = static_cast<unsigned short>(port);
    so.tls = tls;
    auto srv = std::make_unique<HttpServer>(so, handler_);
    try {
      srv->Start();
    } catch (const std::exception& e) {
      // Not kept: the next pass tries the port again.
      refuse(port, fmt::format("API {} error: {}", addr, e.what()));
      continue;
    }
    lastRefusal_.erase(port);
    if (tls) opts_.log(fmt::format("API ({}) listening on {} (TLS)", iface, addr));
    else opts_.log(fmt::format("API ({}) listening on {} (PLAINTEXT \xe2\x80\x94 no cert)", iface, addr));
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
  for (auto& [port, srv] : running_) srv->Shutdown(opts_.grace);
  running_.clear();
}

std::map<int, bool> Listeners::Running() const {
  std::lock_guard lk(mu_);
  std::map<int, bool> out;
  for (const auto& [port, srv] : running_) out[port] = srv->TLS();
  return out;
}

}  // namespace brx::mgmt
