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
#include "workers/dnsfeeds.h"
#include "workers/feedindex.h"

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
      FilterPort(workers::kFilterPort),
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
  auto hits = feedHits_;
  dfilter_ = std::make_unique<dnsfilter::Server>(
      dnsSet_, [hits](std::string_view name) { hits->Record(name); }, tagged("dnsfilter"));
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
  // Hook: the query-log poller (into WriteDNS and, for "blocked" rows, the hit counters).
  Loop::Options saver;
  saver.period = FeedHitsSave;
  saver.firstDelay = FeedHitsSave;
  saver.timing = Loop::Timing::Fixed;
  // The last save must land even though the run context is gone by then.
  saver.atStop = [this] { saveFeedHits(Ctx()); };
  hitSaver_ = std::make_unique<Loop>(ctx, saver, [this](const Ctx& c) { saveFeedHits(c); });
}

void Daemon::saveFeedHits(const Ctx&) {
  const auto snap = feedHits_->Snapshot();
  // An empty snapshot keeps whatever an earlier run saved.
  if (snap.empty()) return;
  try {
    St.SetMeta(kFeedHitsKey, workers::MarshalFeedHits(snap));
  } catch (const std::exception&) {
    // Tried again at the next tick.
  }
}

void Daemon::startWorkers(const Ctx& ctx) {
  // Hook: the auto-block mirror and the GeoIP and threat-IP fetcher (its Apply is
  // App.ApplyInternal), with the "[worker]" log.
  feedsRun_ = std::jthread([this, ctx] { dnsfeeds_->Run(ctx); });
  // Hook: the schedule worker's Run, the diagnostics task, the sampler, the alert worker
  // and the syslog forwarder, each with the "[worker]" log.
  startLogStore(ctx);
  // Hook: the maintenance worker, last, with the log store (null when it did not open).
}

void Daemon::Run(const Ctx& ctx) {
  // Hook: the WireGuard identity of the pairing module is ensured first.
  expireStalePairing(ctx);
  feedIndex_ = std::make_shared<workers::FeedIndex>();
  feedHits_ = std::make_shared<workers::FeedHits>(feedIndex_);
  feedHits_->Load(workers::ParseFeedHits(metaGet(ctx, kFeedHitsKey)));
  dnsSet_ = std::make_shared<dnsset::Set>();
  dnsfeeds_ = std::make_unique<workers::DNSFeeds>(St, FilterDir, tagged("dnsfeeds"));
  dnsfeeds_->AGHAddr = AGHAddr;
  dnsfeeds_->FilterPort = FilterPort;
  dnsfeeds_->Index = feedIndex_;
  dnsfeeds_->Set = dnsSet_;
  startForwarder(ctx);
  // Without AdGuard Home's directory the feed worker's loop starts the filter server.
  const bool haveAGH = apply::fileExistsDir(App.P.AGHDataDir);
  if (haveAGH) dnsfeeds_->ServeFilters();
  // Hook: the device identity for diagnostics, then the schedule worker (its Rebuild is
  // Kick of the feed worker).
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
  if (haveAGH) {
    // The build sets its own deadline; it takes the run context so a stop never has to
    // wait for it before the store closes.
    initialBuild_ = std::jthread([this, ctx] { dnsfeeds_->InitialBuild(ctx); });
  }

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
  if (hitSaver_) hitSaver_->Join();
  // Hook: wait for the listener loop's shutdown of the management servers and the
  // block-page server's shutdown.
  stopTasks();
}

void Daemon::stopTasks() {
  if (watchdog_) watchdog_->Stop();
  if (hitSaver_) hitSaver_->Stop();
  for (auto* t : {&feedsRun_, &initialBuild_}) {
    if (t->joinable()) t->join();
  }
  if (reconcileRetry_.joinable()) {
    reconcileRetry_.request_stop();
    reconcileRetry_.join();
  }
  if (ingest_) ingest_->Stop();
  if (logCaps_) logCaps_->Stop();
  if (dfilter_) dfilter_->Stop();
}

}  // namespace brx::daemon
