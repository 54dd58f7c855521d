#include "daemon/daemon.h"

#include <fmt/format.h>
#include <malloc.h>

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
#include "common/timefmt.h"
#include "dnsfilter/config.h"
#include "dnsfilter/server.h"
#include "dnsset/set.h"
#include "logstore/nflog.h"
#include "logstore/source.h"
#include "logstore/store.h"
#include "store/damage.h"
#include "store/integration.h"
#include "store/logpolicy.h"
#include "vpn/coordinator.h"
#include "vpn/identity.h"
#include "blockpage/server.h"
#include "mgmt/http_server.h"
#include "workers/alerts.h"
#include "workers/blocksync.h"
#include "workers/dnsfeeds.h"
#include "workers/feedindex.h"
#include "workers/feedparts.h"
#include "workers/fetchers.h"
#include "workers/maintenance.h"
#include "workers/querylog.h"
#include "workers/sampler.h"
#include "workers/scheduler.h"
#include "workers/syslog.h"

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
  if (opts.aghControl) App.AGH = apply::NewAGHControl(st, opts.aghAddr);
}

Daemon::Impl::~Impl() { parts.Stop(); }

// The parts in start-up order. Nothing here stops the start-up: a part that fails is
// logged and the next one starts.
void Daemon::Impl::wire() {
  const bool haveAGH = apply::fileExistsDir(App.P.AGHDataDir);
  auto ifAGH = [haveAGH] { return haveAGH; };
  makeShared();
  // Until ready, the service manager may be waiting for this unit: see readyPart.
  App.HoldServiceSteps();

  parts.Add(vpn::IdentityPart(St));
  parts.Add(feedHitsLoadPart());
  parts.Add(workers::BlocklistRestorePart(dnsfeeds));
  parts.Add(forwarderPart());
  parts.Add(workers::FilterServerPart(dnsfeeds, ifAGH));
  parts.Add(commitConfirmResumePart());
  parts.Add(commitConfirmWatchPart());
  parts.Add(damageWatchPart());
  parts.Add(reconcilePart());
  parts.Add(stepRetryPart());
  // The workers, in start order. The mirror heals the dynamic sets itself after every
  // ruleset load (it sees the table replaced), so applies need no hook for it.
  parts.Add(workers::BlockSyncPart(St, Runner, parts.Tagged("worker")));
  parts.Add(workers::FetchPart(fetch));
  parts.Add(workers::DNSFeedsPart(dnsfeeds));
  parts.Add(workers::SchedulerPart(St, parts.Tagged("scheduler"), parts.KickFn("dnsfeeds")));
  parts.Add(diagPart());
  parts.Add(workers::SamplerPart(sampler));
  parts.Add(workers::AlertsPart(alerts));
  parts.Add(workers::SyslogPart(St, parts.Tagged("worker")));
  parts.Add(logStorePart());
  parts.Add(logCapsPart());
  parts.Add(trafficIngestPart());
  parts.Add(workers::QueryLogPart(St, opts.aghAddr, logsNow(), feedHits,
                                  [this] { return logs != nullptr && opts.aghControl; }));
  parts.Add(feedHitsSavePart());
  // Maintenance, last of the workers, with the log store when it opened.
  parts.Add(workers::MaintenancePart(St, logsNow(), App.P.Dir));
  parts.Add(blockPagePart());
  parts.Add(apiPart());
  parts.Add(readyPart());
  parts.Add(workers::UpkeepPart(St));
  parts.Add(heldServiceStepsPart());
  parts.Add(workers::InitialBuildPart(dnsfeeds, ifAGH));
}

// The objects several parts and the API share.
void Daemon::Impl::makeShared() {
  feedIndex = std::make_shared<workers::FeedIndex>();
  feedHits = std::make_shared<workers::FeedHits>(feedIndex);
  dnsSet = std::make_shared<dnsset::Set>();
  dnsfeeds = std::make_shared<workers::DNSFeeds>(St, opts.filterDir, parts.Tagged("dnsfeeds"));
  dnsfeeds->AGHAddr = opts.aghAddr;
  dnsfeeds->FilterPort = opts.filterPort.value_or(workers::kFilterPort);
  dnsfeeds->Index = feedIndex;
  dnsfeeds->Set = dnsSet;
  fetch = std::make_shared<workers::Fetchers>(St, App.P.RPZDir, parts.Tagged("worker"),
                                              [this](const Ctx& c, const std::string& reason) {
                                                App.ApplyInternal(c, reason);
                                              });
  diagUpload = std::make_shared<diag::Uploader>(St, Runner, diag::LoadIdentity(St), log);
  // The sampler and the wan_down rule watch the WAN port the applier renders for.
  sampler = std::make_shared<workers::Sampler>(St, Runner, [this] { return wanIface(); });
  // The disk rule watches the directory the log store really uses, asked at every pass.
  alerts = std::make_shared<workers::Alerts>(St, Runner, parts.Tagged("worker"), App.P.Dir, [this] { return logsDir(Ctx()); });
  alerts->WanIface = [this] { return wanIface(); };
  alerts->SysClassNet = App.P.SysClassNet;
}

std::function<logstore::Store*()> Daemon::Impl::logsNow() {
  return [this] { return logs.get(); };
}

// ---- the daemon's own parts -----------------------------------------------------------

Service Daemon::Impl::feedHitsLoadPart() {
  return Service{.name = "feed hits", .start = [this](const Ctx& c, const LogFn&) { feedHits->Load(loadFeedHits(c)); }};
}

Service Daemon::Impl::forwarderPart() {
  return Service{.name = "dnsfilter listen",
                 .tag = "dnsfilter",
                 .start = [this](const Ctx& c, const LogFn& l) { startForwarder(c, l); },
                 .stop =
                     [this] {
                       if (dfilter) dfilter->Stop();
                     }};
}

Service Daemon::Impl::commitConfirmResumePart() {
  return Service{.name = "commit-confirm resume",
                 .start = [this](const Ctx& c, const LogFn&) { App.ResumeCommitConfirm(c); }};
}

// A command-line apply of another process may open or settle a window: the store's marker
// is the truth, looked at on this loop.
LoopSpec Daemon::Impl::commitConfirmWatchPart() {
  return LoopSpec{.name = "commit-confirm watch",
                  .firstDelay = apply::kConfirmWatchPeriod,
                  .period = apply::kConfirmWatchPeriod,
                  .timing = Loop::Timing::Fixed,
                  .pass = [this](const Ctx& c, const LogFn&) { App.WatchStoredConfirm(c); }};
}

LoopSpec Daemon::Impl::damageWatchPart() {
  return LoopSpec{.name = "damage watch",
                  .firstDelay = opts.damageWatch,
                  .period = opts.damageWatch,
                  .timing = Loop::Timing::Fixed,
                  .pass = [this](const Ctx&, const LogFn&) { watchDamage(); }};
}

void Daemon::Impl::watchDamage() {
  const auto seen = store::DamageSeenIn(St);
  if (!seen || seen->count == damageSaidCount) return;
  const auto now = std::chrono::steady_clock::now();
  if (damageSaidCount == 0) {
    log(
        fmt::format("intent database {} is damaged ({}), found while running at {}: whatever reads the damaged part "
                    "fails (sign-ins, changes, applies) while the box keeps its running configuration",
                    St.Path(), seen->cause, seen->firstUTC));
    std::string exportDir;
    try {
      if (auto e = store::ExportSettings(St)) exportDir = e->ExportPath;
    } catch (const std::exception&) {
    }
    log("to restore the damaged intent database: " + store::RestoreSteps(St.Path()));
    log(store::IntentElsewhere(exportDir));
    sdNotify("STATUS=intent database damaged: see journalctl -u brx");
  } else if (now - damageSaidAt < opts.damageRepeat) {
    return;
  } else {
    log(fmt::format("intent database {} is still damaged: {} more statements met the damage since it was last said",
                    St.Path(), seen->count - damageSaidCount));
  }
  damageSaidCount = seen->count;
  damageSaidAt = now;
}

Service Daemon::Impl::reconcilePart() {
  return Service{.name = "reconcile",
                 .start = [this](const Ctx& c, const LogFn&) { reconcileAtStart(c, reconcileRetryThread); },
                 .stop =
                     [this] {
                       if (reconcileRetryThread.joinable()) reconcileRetryThread.join();
                     }};
}

// A service step that failed (a full /etc, a service that would not restart) leaves its
// service on the old setup, and the pass stands: the step alone is tried again, backing off
// while it keeps failing, with no ruleset reload.
LoopSpec Daemon::Impl::stepRetryPart() {
  return LoopSpec{.name = "step retry",
                  .firstDelay = opts.reconcileRetry,
                  .period = opts.reconcileRetry,
                  .pass = [this](const Ctx& c, const LogFn&) { retryFailedSteps(c); }};
}

void Daemon::Impl::retryFailedSteps(const Ctx& ctx) {
  const auto now = std::chrono::steady_clock::now();
  if (App.LastFailedSteps().empty()) {
    stepRetryWait = opts.reconcileRetry;
    stepRetryDue = {};
    return;
  }
  if (now < stepRetryDue) return;
  try {
    const auto still = App.RetryFailedSteps(ctx);
    std::string names;
    for (const auto& f : still) names += (names.empty() ? "" : ", ") + f.step;
    log(still.empty() ? std::string("step retry: every failed service step is in line now")
                      : "step retry: service steps still failing, tried again later: " + names);
  } catch (const std::exception& e) {
    log(fmt::format("step retry error: {}", e.what()));
  }
  stepRetryDue = now + stepRetryWait;
  stepRetryWait = std::min(stepRetryWait * 2, opts.reconcileRetryMax);
}

LoopSpec Daemon::Impl::diagPart() {
  return LoopSpec{.name = "diag",
                  .period = diag::kUploadPeriod,
                  .timing = Loop::Timing::Fixed,
                  .pass = [u = diagUpload](const Ctx& c, const LogFn&) { u->Send(c); }};
}

Service Daemon::Impl::logStorePart() {
  return Service{.name = "logstore open", .start = [this](const Ctx& c, const LogFn&) { openLogStore(c); }};
}

LoopSpec Daemon::Impl::logCapsPart() {
  return LoopSpec{.name = "log caps",
                  .firstDelay = opts.logCapsRefresh,
                  .period = opts.logCapsRefresh,
                  .timing = Loop::Timing::Fixed,
                  .pass = [this](const Ctx& c, const LogFn&) { pushLogCaps(c); },
                  .when = [this] { return logs != nullptr; }};
}

Service Daemon::Impl::trafficIngestPart() {
  return Service{.name = "traffic ingest",
                 .start = [this](const Ctx& c,
                                 const LogFn&) { ingest = std::make_unique<logstore::TrafficIngest>(c, *logs, log); },
                 .stop =
                     [this] {
                       if (ingest) ingest->Stop();
                     },
                 .when = [this] { return logs != nullptr && opts.ingestTraffic; }};
}

LoopSpec Daemon::Impl::feedHitsSavePart() {
  return LoopSpec{.name = "feed hits save",
                  .firstDelay = opts.feedHitsSave,
                  .period = opts.feedHitsSave,
                  .timing = Loop::Timing::Fixed,
                  .pass = [this](const Ctx& c, const LogFn&) { saveFeedHits(c); },
                  // The last save must land even though the run context is gone by then.
                  .atStop = [this] { saveFeedHits(Ctx()); },
                  .when = [this] { return logs != nullptr; }};
}

// The block page takes the box's port 80, so it runs with the management API (tests that
// run outside a network namespace leave both off).
Service Daemon::Impl::blockPagePart() {
  return Service{.name = "blockpage",
                 .tag = "blockpage",
                 .start = [this](const Ctx&, const LogFn& l) { blockPage = blockpage::Start(St, l); },
                 .stop =
                     [this] {
                       if (blockPage) blockPage->Shutdown(blockpage::kShutdownGrace);
                     },
                 .when = [this] { return opts.managementAPI; }};
}

Service Daemon::Impl::apiPart() {
  return Service{.name = "api start",
                 .start = [this](const Ctx& c, const LogFn&) { startAPI(c); },
                 .stop =
                     [this] {
                       if (api) api->Stop();
                     },
                 .when = [this] { return opts.managementAPI; }};
}

Service Daemon::Impl::readyPart() {
  return Service{.name = "ready",
                 .start =
                     [this](const Ctx& c, const LogFn& l) {
                       watchdog = startWatchdog(c);
                       sdNotify("READY=1");
                       l("ready");
                     },
                 .stop =
                     [this] {
                       if (watchdog) watchdog->Stop();
                       sdNotify("STOPPING=1");
                       log("shutting down");
                     }};
}

// The unit is ordered before the network, and the units the service steps reload (ssh,
// Unbound, ...) after it: asked before ready, the service manager would hold their jobs
// until this start ends, and the start would wait for them. The passes before ready leave
// those steps out; here they run, each waited for and its failure logged as in any pass.
Service Daemon::Impl::heldServiceStepsPart() {
  return TaskService("held service steps", "", [this](const Ctx& c, const LogFn&) { App.RunHeldServiceSteps(c); });
}

// The API with the hooks of the daemon's parts; a hook left empty (a part skipped at start)
// makes its route answer as its handler documents.
api::Hooks Daemon::Impl::apiHooks() {
  return api::Hooks{
      .Log = parts.Tagged("api"),
      .Caps = {.AGHBase = opts.aghAddr,
               .RefetchFeeds = parts.KickFn("fetch"),
               .RefetchNow = [f = fetch](const Ctx& c) { f->FetchAll(c); },
               .KickDNSFeeds = parts.KickFn("dnsfeeds"),
               .KickScheduler = parts.KickFn("scheduler"),
               .ApplyFilterConfig = [this] { applyFilterConfig(Ctx()); },
               .RefreshDNSFeeds = [feeds = dnsfeeds](const Ctx& c) { feeds->RefreshAll(c); },
               .RefreshDNSFeed = [feeds = dnsfeeds](const Ctx& c, int64_t id) { feeds->RefreshFeed(c, id); },
               .TriggerDiag = [u = diagUpload] { u->Send(Ctx()); },
               .Upstream = [this]() -> std::optional<api::UpstreamHealth> {
                 if (!dfilter || !dfilter->Serving()) return std::nullopt;
                 const auto s = dfilter->UpstreamState();
                 return api::UpstreamHealth{s.upstream, s.encrypted, s.state, s.error, FormatRFC3339(s.since)};
               }},
      .Settings = {.WanIface = [this] { return wanIface(); }},
      .Monitoring = {.Metrics = std::make_shared<SamplerMetrics>(sampler),
                     .AlertTest = [a = alerts](const Ctx& c, const std::string& event) { a->FireTest(c, event); }},
      .Logs = {},
      .DNSControl = {.PauseFilter =
                         [this](std::optional<std::chrono::system_clock::time_point> until) {
                           if (!dfilter) return;
                           if (until) dfilter->PauseUntil(*until);
                           else dfilter->Resume();
                         },
                     .FilterBlocking = [this] { return !dfilter || dfilter->Blocking(); }},
      .DNSEndpoints = {.FeedIndex = feedIndex,
                       .FeedHits = feedHits,
                       .DNSSet = dnsSet,
                       .Forwarder = [this]() -> std::optional<api::ForwarderFailures> {
                         if (!dfilter || !dfilter->Serving()) return std::nullopt;
                         const auto s = dfilter->GetStats();
                         return api::ForwarderFailures{s.forwards_shed, s.forwards_failed, s.forwards_timed_out};
                       }},
      .Pairing = {.Service = std::make_shared<PairingAdapter>(pairing)},
  };
}

void Daemon::Impl::startAPI(const Ctx& ctx) {
  pairing = std::make_shared<vpn::Coordinator>(
      St, Runner, [this](const Ctx& c, const std::string& reason) { App.ApplyInternal(c, reason); }, log);
  api::Hooks h = apiHooks();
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
    in = St.LoadIntent(ctx, store::IntentRules::LeftOut);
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
  dnsfilter::Server::Options fo;
  fo.tls_ca_file = App.P.CABundle;
  dfilter = std::make_unique<dnsfilter::Server>(dnsSet, nullptr, l, fo);
  dfilter->SetOnBlockBatch([hits](std::span<const dnsset::BlockedName> names) { hits->RecordBlocked(names); });
  applyFilterConfig(ctx);
  dfilter->ListenAndServe(ctx, opts.forwarderAddress.empty() ? dnsfilter::kListenAddress : opts.forwarderAddress);
}

bool Daemon::Impl::reconcileOnce(const Ctx& ctx, std::string* failure, bool* damaged) {
  try {
    apply::Result r = App.Reconcile(ctx);
    log(fmt::format("reconciled version={} nftgen={}", r.Version, r.NftGen));
    if (!r.FailedSteps.empty()) {
      std::string names;
      for (const auto& f : r.FailedSteps) names += (names.empty() ? "" : ", ") + f.step;
      log("reconcile: service steps failed, tried again later: " + names);
    }
    return true;
  } catch (const std::exception& e) {
    log(fmt::format("reconcile error: {}", e.what()));
    if (failure) *failure = e.what();
    if (damaged) *damaged = store::IsDamaged(e);
    return false;
  }
}

void Daemon::Impl::stopOnDamagedStore(const std::string& cause) {
  std::string exportDir;
  try {
    if (auto e = store::ExportSettings(St)) exportDir = e->ExportPath;
  } catch (const std::exception&) {
  }
  throw StartAborted(reportDamagedStore(log, St.Path(), cause, store::UnreadableTables(St), exportDir),
                     kExitDamagedStore);
}

void Daemon::Impl::reconcileAtStart(const Ctx& ctx, std::jthread& retry) {
  log("reconcile-on-start");
  std::string failure;
  bool damaged = false;
  if (reconcileOnce(ctx, &failure, &damaged)) return;
  // After a boot the kernel holds no ruleset at all: never leave the box open.
  App.FallBackToKeptRuleset(ctx, failure);
  // A damaged intent mends with no retry: the daemon cannot serve on it and says so.
  if (damaged) stopOnDamagedStore(failure);
  // A box that failed its start-up pass (a service that was not up yet, a busy database)
  // must not wait for the next restart to get its ruleset: try again, backing off.
  retry = std::jthread([this, ctx] {
    int tries = 1;
    for (auto wait = opts.reconcileRetry;; wait = std::min(wait * 2, opts.reconcileRetryMax)) {
      if (!SleepFor(ctx, wait)) return;
      std::string err;
      if (reconcileOnce(ctx, &err)) return;
      ++tries;
      const auto next = std::min(wait * 2, opts.reconcileRetryMax);
      const apply::RulesetSource src = App.RulesetInUse();
      const char* inPlace = src == apply::RulesetSource::kKept         ? "the last good ruleset"
                            : src == apply::RulesetSource::kFailClosed ? "the fail-closed ruleset"
                                                                       : "no ruleset";
      log(fmt::format("reconcile retry failed, {} tries in all ({} in place, next try in {}s): {}", tries, inPlace,
                      std::chrono::duration_cast<std::chrono::seconds>(next).count(), err));
    }
  });
}

int64_t Daemon::Impl::logSizeCapMB(const Ctx&) {
  try {
    return store::TrafficSizeCapMB(St);
  } catch (const std::exception&) {
    return 0;
  }
}

std::map<std::string, int64_t> Daemon::Impl::logCaps(const Ctx&) {
  try {
    return store::SizeCapsByStream(St);
  } catch (const std::exception&) {
    return {};
  }
}

// Both caps are replaced together under the store's own lock (SetCaps).
void Daemon::Impl::pushLogCaps(const Ctx& ctx) { logs->SetCaps(logSizeCapMB(ctx), logCaps(ctx)); }

void Daemon::Impl::openLogStore(const Ctx& ctx) {
  logstore::Options o;
  o.Log = log;
  if (opts.logFreeFloor) o.MinFreeBytes = *opts.logFreeFloor;
  // A relocation must never move the logs into (or over) the appliance's own data.
  o.Protected = {App.P.Dir, std::filesystem::path(St.Path()).parent_path().string()};
  // A relocation an earlier run left half-done is settled before anything opens there.
  logs = logstore::Store::Open(workers::SettledLogStoreDir(St, App.P.Dir, log), std::move(o));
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
                return int64_t(logstore::RelocateLogs(logs, dir, *workers::SettingsJournal(st)));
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

std::string reportDamagedStore(const LogFn& log, const std::string& dbPath, const std::string& cause,
                               const std::vector<std::string>& tables, const std::string& exportDir) {
  std::string fault = fmt::format("intent database {} is damaged ({})", dbPath, cause);
  if (!tables.empty()) {
    fault += "; tables that cannot be read:";
    for (size_t i = 0; i < tables.size(); ++i) fault += (i ? ", " : " ") + tables[i];
  }
  log(fault);
  log("brx cannot run on it and stops without reporting ready. To restore: " + store::RestoreSteps(dbPath));
  log(store::IntentElsewhere(exportDir));
  sdNotify("STATUS=intent database damaged, not running: see journalctl -u brx");
  return fault;
}

Daemon::Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log)
    : Daemon(st, std::move(p), runner, std::move(log), Options{}) {}

Daemon::Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log, Options opts)
    : impl_(std::make_unique<Impl>(st, std::move(p), runner, std::move(log), std::move(opts))) {}

Daemon::~Daemon() = default;

void Daemon::Run(const Ctx& ctx) {
  // Forty-odd threads would otherwise each get a malloc arena of their own, every one
  // keeping its free pieces apart (several MiB in all on a box of 1 to 2 GiB); the per-thread
  // caches take the small allocations without the arena lock, and the forwarder answers
  // without allocating.
  ::mallopt(M_ARENA_MAX, 2);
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
