#include "daemon/daemon.h"

#include <fmt/format.h>

#include <condition_variable>
#include <optional>

#include "apply/agh_adapter.h"
#include "daemon/notify.h"
#include "dnsfilter/config.h"
#include "dnsfilter/server.h"
#include "dnsset/set.h"
#include "logstore/nflog.h"
#include "logstore/store.h"

namespace brx::daemon {

apply::Paths servePaths(const std::string& dataDir) {
  apply::Paths p = apply::DefaultPaths();
  if (dataDir.empty()) return p;
  p.Dir = dataDir;
  p.NftFile = dataDir + "/ruleset.nft";
  p.TCScript = dataDir + "/tc.sh";
  return p;
}

Daemon::Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log)
    : St(st),
      App(st, std::move(p), runner),
      ForwarderAddress(dnsfilter::kListenAddress),
      log_(log ? std::move(log) : DiscardLog()) {
  App.Log = tagged("apply");
  App.AGH = apply::NewAGHControl(st);
}

Daemon::~Daemon() { stopTasks(); }

void Daemon::logLine(std::string_view line) const { log_(line); }

LogFn Daemon::tagged(const char* tag) const { return Tagged(log_, tag); }

std::string Daemon::metaGet(const Ctx&, std::string_view key) {
  try {
    return St.GetMeta(key).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

void Daemon::expireStalePairing(const Ctx&) {
  int changed = 0;
  try {
    changed = St.DB().Exec("UPDATE vpn_pairing SET state='expired' WHERE state='open'");
  } catch (const std::exception& e) {
    logLine(fmt::format("[pairing] expiring stale windows: {}", e.what()));
    return;
  }
  if (changed > 0) logLine(fmt::format("[pairing] closed {} pairing window(s) left open by a previous run", changed));
}

void Daemon::applyFilterConfig(const Ctx& ctx) {
  if (!dfilter_) return;
  std::optional<store::Intent> in;
  try {
    in = St.LoadIntent(ctx);
  } catch (const std::exception&) {
    // An unreadable intent still leaves a working forwarder: NXDOMAIN and Unbound.
  }
  std::optional<dnsfilter::DNSSettings> dns;
  if (in) dns = dnsfilter::DNSSettings{in->DNSConfig.BlockResponse, in->DNSConfig.CustomBlockIP, in->DNSConfig.UpstreamURL};
  const auto fs = dnsfilter::FilterSettingsFor(dns);
  dfilter_->SetConfig(fs.nxdomain, fs.address, fs.upstream);
}

void Daemon::startForwarder(const Ctx& ctx) {
  // Hook: OnBlock becomes Record of the feed hit counters once they exist.
  dfilter_ = std::make_unique<dnsfilter::Server>(dnsSet_, nullptr, tagged("dnsfilter"));
  applyFilterConfig(ctx);
  try {
    dfilter_->ListenAndServe(ctx, ForwarderAddress);
  } catch (const std::exception& e) {
    logLine(fmt::format("dnsfilter listen error: {}", e.what()));
  }
}

bool Daemon::reconcileOnce(const Ctx& ctx) {
  try {
    apply::Result r = App.Reconcile(ctx);
    logLine(fmt::format("reconciled version={} nftgen={}", r.Version, r.NftGen));
    return true;
  } catch (const std::exception& e) {
    logLine(fmt::format("reconcile error: {}", e.what()));
    return false;
  }
}

void Daemon::reconcileAtStart(const Ctx& ctx) {
  logLine("reconcile-on-start");
  if (reconcileOnce(ctx)) return;
  // A box that failed its start-up pass (a service that was not up yet, a busy database)
  // must not wait for the next restart to get its ruleset: try again, backing off.
  reconcileRetry_ = std::jthread([this, ctx](std::stop_token own) {
    std::stop_source src;
    std::stop_callback onOwn(own, [&] { src.request_stop(); });
    std::stop_callback onRun(ctx.Stop(), [&] { src.request_stop(); });
    const Ctx retryCtx(src.get_token());
    for (auto wait = ReconcileRetry;; wait = std::min(wait * 2, ReconcileRetryMax)) {
      if (!SleepFor(retryCtx, wait)) return;
      if (reconcileOnce(retryCtx)) return;
    }
  });
}

void Daemon::pushLogCaps(const Ctx&) {
  int64_t sizeCap = 0;
  std::map<std::string, int64_t> caps;
  try {
    if (auto row = St.DB().QueryRow("SELECT size_cap_mb FROM log_retention WHERE stream='traffic'"))
      sizeCap = store::AsInt((*row)[0]);
  } catch (const std::exception&) {
    sizeCap = 0;
  }
  try {
    for (const auto& row : St.DB().Query("SELECT stream,size_cap_mb FROM log_retention")) {
      if (row.size() == 2) caps[store::AsText(row[0])] = store::AsInt(row[1]);
    }
  } catch (const std::exception&) {
    caps.clear();
  }
  logs_->SetCaps(sizeCap, std::move(caps));
}

void Daemon::startLogStore(const Ctx& ctx) {
  std::string dir = metaGet(ctx, "logs_dir");
  if (dir.empty()) dir = App.P.Dir + "/logs";
  try {
    logstore::Options opts;
    opts.Log = log_;
    logs_ = logstore::Store::Open(dir, std::move(opts));
  } catch (const std::exception& e) {
    logLine(fmt::format("logstore open error: {}", e.what()));
    return;
  }
  pushLogCaps(ctx);
  Loop::Options caps;
  caps.period = LogCapsRefresh;
  caps.firstDelay = LogCapsRefresh;
  caps.timing = Loop::Timing::Fixed;
  logCaps_ = std::make_unique<Loop>(ctx, caps, [this](const Ctx& c) { pushLogCaps(c); });
  if (IngestTraffic) ingest_ = std::make_unique<logstore::TrafficIngest>(ctx, *logs_, log_);
  // Hook: the query-log poller (into WriteDNS and the hit counters) and the hit-counter
  // saver start here; the saver's last save is one of the waits of the stop.
}

void Daemon::startWorkers(const Ctx& ctx) {
  // Hook, in this order: the auto-block mirror, the GeoIP and threat-IP fetcher (its Apply
  // is App.ApplyInternal), the feed and schedule workers, the diagnostics task, the
  // sampler, the alert worker and the syslog forwarder, each with the "[worker]" log.
  startLogStore(ctx);
  // Hook: the maintenance worker, last, with the log store (null when it did not open).
}

void Daemon::Run(const Ctx& ctx) {
  // Hook: the WireGuard identity of the pairing module is ensured first.
  expireStalePairing(ctx);
  // Hook: the feed index and the hit counters (loaded from dns_feed_hits) come here.
  dnsSet_ = std::make_shared<dnsset::Set>();
  // Hook: the feed worker over the filter directory and the control address.
  startForwarder(ctx);
  // Hook: when App.P.AGHDataDir is a directory, the feed worker's filter-file server starts
  // here; then the device identity for diagnostics and the schedule worker.
  try {
    App.ResumeCommitConfirm(ctx);
  } catch (const std::exception& e) {
    // A revert that could not run leaves the snapshot pending; start-up goes on regardless.
    logLine(fmt::format("commit-confirm resume error: {}", e.what()));
  }
  reconcileAtStart(ctx);
  startWorkers(ctx);
  // Hook: the block-page server, then the management API and its listener loop. A failed
  // first listener pass must still start the loop, so the next pass can retry it.
  watchdog_ = startWatchdog(ctx);
  sdNotify("READY=1");
  logLine("ready");
  // Hook: the feed worker's initial blocklist build, when App.P.AGHDataDir is a directory.

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    std::stop_token st = ctx.Stop();
    cv.wait(lk, st, [] { return false; });
  }

  if (watchdog_) watchdog_->Stop();
  sdNotify("STOPPING=1");
  logLine("shutting down");
  // Hook: wait for the hit-counter saver's last save, the listener loop's shutdown of the
  // management servers and the block-page server's shutdown.
  stopTasks();
}

void Daemon::stopTasks() {
  if (watchdog_) watchdog_->Stop();
  if (reconcileRetry_.joinable()) {
    reconcileRetry_.request_stop();
    reconcileRetry_.join();
  }
  if (ingest_) ingest_->Stop();
  if (logCaps_) logCaps_->Stop();
  if (dfilter_) dfilter_->Stop();
}

}  // namespace brx::daemon
