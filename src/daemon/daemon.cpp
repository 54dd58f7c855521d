#include "daemon/daemon.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <optional>
#include <thread>

#include "api/management.h"
#include "apply/agh_adapter.h"
#include "apply/render_inputs.h"
#include "daemon/adapters.h"
#include "daemon/daemon_impl.h"
#include "diag/diag.h"
#include "daemon/notify.h"
#include "dnsfilter/config.h"
#include "dnsfilter/server.h"
#include "dnsset/set.h"
#include "logstore/nflog.h"
#include "logstore/source.h"
#include "logstore/store.h"
#include "vpn/coordinator.h"
#include "vpn/identity.h"
#include "workers/blocksync.h"
#include "workers/dnsfeeds.h"
#include "workers/feedindex.h"
#include "workers/fetchers.h"
#include "blockpage/server.h"
#include "mgmt/http_server.h"
#include "workers/alerts.h"
#include "workers/scheduler.h"
#include "workers/maintenance.h"
#include "workers/querylog.h"
#include "workers/sampler.h"
#include "workers/syslog.h"
#include "agh/client.h"
#include "agh/credential.h"

namespace brx::daemon {

using namespace std::chrono_literals;

apply::Paths servePaths(const std::string& dataDir) {
  apply::Paths p = apply::DefaultPaths();
  if (dataDir.empty()) return p;
  p.Dir = dataDir;
  p.NftFile = dataDir + "/ruleset.nft";
  p.TCScript = dataDir + "/tc.sh";
  return p;
}

Daemon::Impl::Impl(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn logFn, Options o)
    : St(st),
      Runner(runner),
      App(st, std::move(p), runner),
      opts(std::move(o)),
      log(logFn ? std::move(logFn) : DiscardLog()),
      parts(log) {
  App.Log = parts.Tagged("apply");
  if (opts.aghControl) App.AGH = apply::NewAGHControl(st);
}

Daemon::Impl::~Impl() { parts.Stop(); }

// The parts in start-up order. Nothing here stops the start-up: a part that fails is
// logged and the next one starts.
void Daemon::Impl::wire() {
  const bool haveAGH = apply::fileExistsDir(App.P.AGHDataDir);
  auto ifAGH = [haveAGH] { return haveAGH; };
  auto ifLogs = [this] { return logs != nullptr; };

  feedIndex = std::make_shared<workers::FeedIndex>();
  feedHits = std::make_shared<workers::FeedHits>(feedIndex);
  dnsSet = std::make_shared<dnsset::Set>();
  dnsfeeds = std::make_shared<workers::DNSFeeds>(St, opts.filterDir, parts.Tagged("dnsfeeds"));
  dnsfeeds->AGHAddr = opts.aghAddr;
  dnsfeeds->FilterPort = opts.filterPort.value_or(workers::kFilterPort);
  dnsfeeds->Index = feedIndex;
  dnsfeeds->Set = dnsSet;

  parts.Add(Service{.name = "pairing", .start = [this](const Ctx& c, const LogFn&) {
                      vpn::EnsureIdentity(c, St, log);
                      expireStalePairing(c);
                    }});
  parts.Add(Service{.name = "feed hits", .start = [this](const Ctx& c, const LogFn&) {
                      feedHits->Load(loadFeedHits(c));
                    }});
  // The last served blocklist is enforced before the forwarder answers its first query, so
  // a restart never leaves a gap until the first feed cycle.
  parts.Add(Service{.name = "blocklist restore", .tag = "dnsfeeds", .start = [this](const Ctx& c, const LogFn& l) {
                      const int64_t n = dnsfeeds->RestoreServed(c);
                      if (n > 0) l(fmt::format("restored {} blocked domains from the last blocklist", n));
                    }});
  parts.Add(Service{.name = "dnsfilter listen",
                    .tag = "dnsfilter",
                    .start = [this](const Ctx& c, const LogFn& l) { startForwarder(c, l); },
                    .stop =
                        [this] {
                          if (dfilter) dfilter->Stop();
                        }});
  // Without AdGuard Home's directory the feed worker's loop starts the filter server.
  parts.Add(Service{
      .name = "filter server", .start = [this](const Ctx&, const LogFn&) { dnsfeeds->ServeFilters(); }, .when = ifAGH});
  // The device identity for diagnostics, then the schedule worker (its Rebuild is
  // parts.KickFn("dnsfeeds")).
  parts.Add(Service{.name = "commit-confirm resume",
                    .start = [this](const Ctx& c, const LogFn&) { App.ResumeCommitConfirm(c); }});
  // A command-line apply of another process may open or settle a window: the store's marker
  // is the truth, looked at on this loop.
  parts.Add(LoopSpec{.name = "commit-confirm watch",
                     .firstDelay = apply::kConfirmWatchPeriod,
                     .period = apply::kConfirmWatchPeriod,
                     .timing = Loop::Timing::Fixed,
                     .pass = [this](const Ctx& c, const LogFn&) { App.WatchStoredConfirm(c); }});
  auto retry = std::make_shared<std::jthread>();
  parts.Add(Service{.name = "reconcile",
                    .start = [this, retry](const Ctx& c, const LogFn&) { reconcileAtStart(c, *retry); },
                    .stop =
                        [retry] {
                          if (retry->joinable()) retry->join();
                        }});

  // The workers, in start order. The mirror heals the dynamic sets itself after every
  // ruleset load (it sees the table replaced), so applies need no hook for it.
  auto blocks = std::make_shared<workers::BlockSync>(St, Runner, parts.Tagged("worker"));
  parts.Add(LoopSpec{.name = "blocksync",
                     .firstDelay = workers::kBlockSyncPeriod,
                     .period = workers::kBlockSyncPeriod,
                     .timing = Loop::Timing::Fixed,
                     .pass = [blocks](const Ctx& c, const LogFn&) { blocks->Sync(c); }});
  fetch = std::make_shared<workers::Fetchers>(St, App.P.RPZDir, parts.Tagged("worker"),
                                              [this](const Ctx& c, const std::string& reason) {
                                                App.ApplyInternal(c, reason);
                                              });
  parts.Add(TaskService(
      "fetch", "", [f = fetch](const Ctx& c, const LogFn&) { f->RunDaily(c); }, [f = fetch] { f->Kick(); }));
  parts.Add(TaskService(
      "dnsfeeds", "", [feeds = dnsfeeds](const Ctx& c, const LogFn&) { feeds->Run(c); },
      [feeds = dnsfeeds] { feeds->Kick(); }));
  auto scheduler = std::make_shared<workers::Scheduler>(St, parts.Tagged("scheduler"), parts.KickFn("dnsfeeds"));
  parts.Add(LoopSpec{.name = "scheduler",
                     .tag = "scheduler",
                     .period = workers::kSchedulerPeriod,
                     .timing = Loop::Timing::Fixed,
                     .kickable = true,
                     .pass = [scheduler](const Ctx& c, const LogFn&) { scheduler->Evaluate(c); }});
  diagUpload = std::make_shared<diag::Uploader>(St, Runner, diag::LoadIdentity(St), log);
  parts.Add(LoopSpec{.name = "diag",
                     .period = diag::kUploadPeriod,
                     .timing = Loop::Timing::Fixed,
                     .pass = [u = diagUpload](const Ctx& c, const LogFn&) { u->Send(c); }});
  // The sampler and the wan_down rule watch the WAN port the applier renders for.
  sampler = std::make_shared<workers::Sampler>(St, Runner, [this] { return wanIface(); });
  parts.Add(LoopSpec{.name = "sampler",
                     .firstDelay = workers::kSamplePeriod,
                     .period = workers::kSamplePeriod,
                     .timing = Loop::Timing::Fixed,
                     .pass = [s = sampler](const Ctx& c, const LogFn&) { s->Sample(c); }});
  // The disk rule watches the directory the log store really uses, asked at every pass.
  alerts = std::make_shared<workers::Alerts>(St, Runner, parts.Tagged("worker"), App.P.Dir, [this] { return logsDir(Ctx()); });
  alerts->WanIface = [this] { return wanIface(); };
  alerts->SysClassNet = App.P.SysClassNet;
  parts.Add(LoopSpec{.name = "alerts",
                     .firstDelay = workers::kAlertPeriod,
                     .period = workers::kAlertPeriod,
                     .timing = Loop::Timing::Fixed,
                     .pass = [a = alerts](const Ctx& c, const LogFn&) { a->Detect(c); }});
  // The forwarder starts past the audit rows that exist at start, so rows written before its
  // first pass (logins right after a restart) go out with it.
  auto syslog = std::make_shared<workers::Syslog>(St, parts.Tagged("worker"));
  parts.Add(LoopSpec{.name = "syslog",
                     .firstDelay = workers::kSyslogPeriod,
                     .period = workers::kSyslogPeriod,
                     .timing = Loop::Timing::Fixed,
                     .kickable = true,
                     .pass = [syslog](const Ctx& c, const LogFn&) { syslog->Tick(c); }});
  parts.Add(Service{.name = "logstore open", .start = [this](const Ctx& c, const LogFn&) { openLogStore(c); }});
  parts.Add(LoopSpec{.name = "log caps",
                     .firstDelay = opts.logCapsRefresh,
                     .period = opts.logCapsRefresh,
                     .timing = Loop::Timing::Fixed,
                     .pass = [this](const Ctx& c, const LogFn&) { pushLogCaps(c); },
                     .when = ifLogs});
  auto ingest = std::make_shared<std::unique_ptr<logstore::TrafficIngest>>();
  parts.Add(Service{
      .name = "traffic ingest",
      .start = [this, ingest](const Ctx& c,
                              const LogFn&) { *ingest = std::make_unique<logstore::TrafficIngest>(c, *logs, log); },
      .stop =
          [ingest] {
            if (*ingest) (*ingest)->Stop();
          },
      .when = [this] { return logs != nullptr && opts.ingestTraffic; }});
  // AdGuard Home's query log into the dns stream; it needs the control credential that the
  // reconcile wrote, so it is made at its first pass that finds one.
  auto poller = std::make_shared<std::unique_ptr<workers::QueryLogPoller>>();
  parts.Add(LoopSpec{.name = "querylog",
                     .firstDelay = workers::kQueryLogPeriod,
                     .period = workers::kQueryLogPeriod,
                     .timing = Loop::Timing::Fixed,
                     .pass = [this, poller](const Ctx& c, const LogFn&) {
                       if (!*poller) {
                         auto cred = agh::ReadControlCredential(St);
                         if (!cred) return;
                         workers::QueryLogPoller::Options o;
                         o.resumeFrom = [this] { return logs->NewestTime(logstore::kDNS); };
                         *poller = std::make_unique<workers::QueryLogPoller>(
                             agh::Client(*cred, opts.aghAddr), workers::StoreSink(*logs, feedHits.get()), o);
                       }
                       (*poller)->Pass(c);
                     },
                     .when = [this] { return logs != nullptr && opts.aghControl; }});
  parts.Add(LoopSpec{.name = "feed hits save",
                     .firstDelay = opts.feedHitsSave,
                     .period = opts.feedHitsSave,
                     .timing = Loop::Timing::Fixed,
                     .pass = [this](const Ctx& c, const LogFn&) { saveFeedHits(c); },
                     // The last save must land even though the run context is gone by then.
                     .atStop = [this] { saveFeedHits(Ctx()); },
                     .when = ifLogs});
  // Maintenance, last of the workers, with the log store when it opened.
  parts.Add(LoopSpec{.name = "maintenance",
                     .tag = "worker",
                     .firstDelay = workers::kMaintenanceFirstDelay,
                     .period = workers::kMaintenancePeriod,
                     .pass = [this](const Ctx& c, const LogFn& l) {
                       if (!maintenance) {
                         std::optional<workers::MaintenanceLogs> ml;
                         if (logs) ml = workers::LogsOf(*logs);
                         maintenance = std::make_shared<workers::Maintenance>(St, ml, App.P.Dir, l);
                       }
                       maintenance->RunOnce(c);
                     }});

  // The block page takes the box's port 80, so it runs with the management API (tests that
  // run outside a network namespace leave both off).
  auto blockPage = std::make_shared<std::unique_ptr<mgmt::HttpServer>>();
  parts.Add(Service{.name = "blockpage",
                    .tag = "blockpage",
                    .start = [this, blockPage](const Ctx&, const LogFn& l) { *blockPage = blockpage::Start(St, l); },
                    .stop =
                        [blockPage] {
                          if (*blockPage) (*blockPage)->Shutdown(blockpage::kShutdownGrace);
                        },
                    .when = [this] { return opts.managementAPI; }});
  parts.Add(Service{.name = "api start",
                    .start = [this](const Ctx& c, const LogFn&) { startAPI(c); },
                    .stop = [this] {
                      if (api) api->Stop();
                    },
                    .when = [this] { return opts.managementAPI; }});

  auto watchdog = std::make_shared<std::unique_ptr<Watchdog>>();
  parts.Add(Service{.name = "ready",
                    .start =
                        [watchdog](const Ctx& c, const LogFn& l) {
                          *watchdog = startWatchdog(c);
                          sdNotify("READY=1");
                          l("ready");
                        },
                    .stop =
                        [this, watchdog] {
                          if (*watchdog) (*watchdog)->Stop();
                          sdNotify("STOPPING=1");
                          log("shutting down");
                        }});
  // The build sets its own deadline; it takes the run context so a stop never has to wait
  // for it before the store closes.
  parts.Add(TaskService(
      "initial build", "", [feeds = dnsfeeds](const Ctx& c, const LogFn&) { feeds->InitialBuild(c); }, {}, ifAGH));
}

// The API with the hooks of the daemon's parts; a hook left empty (a part skipped at start)
// makes its route answer as its handler documents.
void Daemon::Impl::startAPI(const Ctx& ctx) {
  const auto applyFilter = [this] { applyFilterConfig(Ctx()); };
  pairing = std::make_shared<vpn::Coordinator>(
      St, Runner, [this](const Ctx& c, const std::string& reason) { App.ApplyInternal(c, reason); }, log);
  api::Hooks h{
      .Log = parts.Tagged("api"),
      .Gate = {.RefetchFeeds = parts.KickFn("fetch"), .KickDNSFeeds = parts.KickFn("dnsfeeds")},
      .Tables = {.KickDNSFeeds = parts.KickFn("dnsfeeds"),
                 .ApplyFilterConfig = applyFilter,
                 .RefetchNow = [f = fetch](const Ctx& c) { f->FetchAll(c); },
                 .RefetchFeeds = parts.KickFn("fetch")},
      .Operations = {.RefetchFeeds = parts.KickFn("fetch")},
      .Settings = {.TriggerDiag = [u = diagUpload] { u->Send(Ctx()); }},
      .Monitoring = {.Metrics = std::make_shared<SamplerMetrics>(sampler),
                     .AlertTest = [a = alerts](const Ctx& c, const std::string& event) { a->FireTest(c, event); }},
      .Logs = {},
      .DNSControl = {.PauseFilter =
                         [this](std::optional<std::chrono::system_clock::time_point> until) {
                           if (!dfilter) return;
                           if (until) dfilter->PauseUntil(*until);
                           else dfilter->Resume();
                         },
                     .FilterBlocking = [this] { return !dfilter || dfilter->Blocking(); },
                     .ApplyFilterConfig = applyFilter,
                     .KickScheduler = parts.KickFn("scheduler"),
                     .KickDNSFeeds = parts.KickFn("dnsfeeds"),
                     .RefetchFeeds = parts.KickFn("fetch"),
                     .RefreshDNSFeeds = [feeds = dnsfeeds](const Ctx& c) { feeds->RefreshAll(c); },
                     .RefreshDNSFeed = [feeds = dnsfeeds](const Ctx& c, int64_t id) { feeds->RefreshFeed(c, id); }},
      .DNSEndpoints = {.FeedIndex = feedIndex, .FeedHits = feedHits, .DNSSet = dnsSet},
      .Pairing = {.Service = std::make_shared<PairingAdapter>(pairing)},
  };
  wireLogsAPI(h.Logs);
  api = std::make_unique<api::Management>(St, App, std::move(h), log);
  api->Start(ctx);
}

std::string Daemon::Impl::metaGet(const Ctx&, std::string_view key) {
  try {
    return St.GetMeta(key).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

void Daemon::Impl::expireStalePairing(const Ctx& ctx) { vpn::ExpireStalePairing(ctx, St, log); }

void Daemon::Impl::applyFilterConfig(const Ctx& ctx) {
  if (!dfilter) return;
  std::optional<store::Intent> in;
  try {
    in = St.LoadIntent(ctx);
  } catch (const std::exception&) {
    // An unreadable intent still leaves a working forwarder: NXDOMAIN and Unbound.
  }
  std::optional<dnsfilter::DNSSettings> dns;
  if (in)
    dns = dnsfilter::DNSSettings{in->DNSConfig.BlockResponse, in->DNSConfig.CustomBlockIP, in->DNSConfig.UpstreamURL};
  const auto fs = dnsfilter::FilterSettingsFor(dns);
  dfilter->SetConfig(fs.nxdomain, fs.address, fs.upstream);
}

void Daemon::Impl::startForwarder(const Ctx& ctx, const LogFn& l) {
  auto hits = feedHits;
  dfilter = std::make_unique<dnsfilter::Server>(
      dnsSet, [hits](std::string_view name) { hits->Record(name); }, l);
  applyFilterConfig(ctx);
  dfilter->ListenAndServe(ctx, opts.forwarderAddress.empty() ? dnsfilter::kListenAddress : opts.forwarderAddress);
}

bool Daemon::Impl::reconcileOnce(const Ctx& ctx) {
  try {
    apply::Result r = App.Reconcile(ctx);
    log(fmt::format("reconciled version={} nftgen={}", r.Version, r.NftGen));
    return true;
  } catch (const std::exception& e) {
    log(fmt::format("reconcile error: {}", e.what()));
    return false;
  }
}

void Daemon::Impl::reconcileAtStart(const Ctx& ctx, std::jthread& retry) {
  log("reconcile-on-start");
  if (reconcileOnce(ctx)) return;
  // A box that failed its start-up pass (a service that was not up yet, a busy database)
  // must not wait for the next restart to get its ruleset: try again, backing off.
  retry = std::jthread([this, ctx] {
    for (auto wait = opts.reconcileRetry;; wait = std::min(wait * 2, opts.reconcileRetryMax)) {
      if (!SleepFor(ctx, wait)) return;
      if (reconcileOnce(ctx)) return;
    }
  });
}

int64_t Daemon::Impl::logSizeCapMB(const Ctx&) {
  try {
    if (auto row = St.DB().QueryRow("SELECT size_cap_mb FROM log_retention WHERE stream='traffic'"))
      return store::AsInt((*row)[0]);
  } catch (const std::exception&) {
  }
  return 0;
}

std::map<std::string, int64_t> Daemon::Impl::logCaps(const Ctx&) {
  std::map<std::string, int64_t> caps;
  std::vector<store::SqlRow> rows;
  try {
    rows = St.DB().Query("SELECT stream,size_cap_mb FROM log_retention");
  } catch (const std::exception&) {
    return {};
  }
  for (const auto& row : rows) {
    try {
      if (row.size() == 2) caps[store::AsText(row[0])] = store::AsInt(row[1]);
    } catch (const std::exception&) {
      // a row that does not read as a stream and a number takes no part
    }
  }
  return caps;
}

// Both caps are replaced together under the store's own lock (SetCaps).
void Daemon::Impl::pushLogCaps(const Ctx& ctx) { logs->SetCaps(logSizeCapMB(ctx), logCaps(ctx)); }

void Daemon::Impl::openLogStore(const Ctx& ctx) {
  logstore::Options o;
  o.Log = log;
  if (opts.logFreeFloor) o.MinFreeBytes = *opts.logFreeFloor;
  // A relocation must never move the logs into (or over) the appliance's own data.
  o.Protected = {App.P.Dir, std::filesystem::path(St.Path()).parent_path().string()};
  logs = logstore::Store::Open(logsDir(ctx), std::move(o));
  pushLogCaps(ctx);
}

std::string Daemon::Impl::logsDir(const Ctx&) { return workers::LogStoreDir(St, App.P.Dir); }

std::string Daemon::Impl::wanIface() {
  std::lock_guard lk(wanMu);
  wanFound = apply::RenderInputs(St, App.P.SysClassNet, wanFound);
  return wanFound.wan;
}

api::LogsHooks LogRoutes(logstore::Store& logs, store::Store& st) {
  return {.Source = std::make_shared<LogAdapter>(logs),
          .Info =
              [&logs] {
                const auto i = logstore::Info(logs);
                return std::make_tuple(i.BaseDir, i.DirSize, i.BytesPerDay);
              },
          .Relocate =
              [&logs, &st](const std::string& dir) {
                return int64_t(
                    logstore::RelocateLogs(logs, dir, [&st](const std::string& d) { st.SetMeta("logs_dir", d); }));
              }};
}

void Daemon::Impl::wireLogsAPI(api::LogsHooks& h) {
  if (logs) h = LogRoutes(*logs, St);
}

std::map<int64_t, uint64_t> Daemon::Impl::loadFeedHits(const Ctx& ctx) {
  return workers::ParseFeedHits(metaGet(ctx, kFeedHitsKey));
}

void Daemon::Impl::saveFeedHits(const Ctx&) {
  const auto snap = feedHits->Snapshot();
  // An empty snapshot keeps whatever an earlier run saved.
  if (snap.empty()) return;
  try {
    St.SetMeta(kFeedHitsKey, workers::MarshalFeedHits(snap));
  } catch (const std::exception&) {
    // Tried again at the next tick.
  }
}

Daemon::Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log)
    : Daemon(st, std::move(p), runner, std::move(log), Options{}) {}

Daemon::Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log, Options opts)
    : impl_(std::make_unique<Impl>(st, std::move(p), runner, std::move(log), std::move(opts))) {}

Daemon::~Daemon() = default;

void Daemon::Run(const Ctx& ctx) {
  Parts& parts = impl_->parts;
  try {
    impl_->wire();
    parts.Start(ctx);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    std::stop_token st = ctx.Stop();
    cv.wait(lk, st, [] { return false; });
  } catch (...) {
    // Whatever started must end now: the caller's context may never be cancelled.
    parts.Stop();
    throw;
  }
  parts.Stop();
}

bool Daemon::Kick(std::string_view name) { return impl_->parts.Kick(name); }

std::string Daemon::metaGet(const Ctx& ctx, std::string_view key) { return impl_->metaGet(ctx, key); }
void Daemon::applyFilterConfig(const Ctx& ctx) { impl_->applyFilterConfig(ctx); }
void Daemon::expireStalePairing(const Ctx& ctx) { impl_->expireStalePairing(ctx); }

}  // namespace brx::daemon
