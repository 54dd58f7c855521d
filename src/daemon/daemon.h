// The `serve` daemon: owns the one applier of the process and every background task, starts
// them in one fixed order, tells the service manager when it is ready, and stops them in
// one fixed order when its context is cancelled.
//
// Later modules plug in at the marked hook points in daemon.cpp: pairing identity, feed
// index and hit counters, the feed and schedule workers, the protection workers, the
// block page and the management API.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "apply/applier.h"
#include "apply/paths.h"
#include "common/ctx.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/loop.h"
#include "store/store.h"

namespace brx::dnsset {
class Set;
}
namespace brx::dnsfilter {
class Server;
}
namespace brx::logstore {
class Store;
class TrafficIngest;
}  // namespace brx::logstore
namespace brx::workers {
class DNSFeeds;
class FeedHits;
class FeedIndex;
}  // namespace brx::workers

namespace brx::daemon {

class Watchdog;

// AdGuard Home's filter directory and control address; they do not move with --data.
inline constexpr const char* kAGHFilterDir = "/var/lib/brx/agh/filters";
inline constexpr const char* kAGHControlBase = "http://127.0.0.1:3000";
// The schema_meta row of the saved per-feed hit counters.
inline constexpr const char* kFeedHitsKey = "dns_feed_hits";

// The locations `serve` uses: the defaults, with the data directory, the live ruleset and
// the shaping script moved under dataDir when it is not empty.
apply::Paths servePaths(const std::string& dataDir);

class Daemon {
 public:
  // log receives every line of the process (the command passes ProcessLogFn()).
  Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log);
  // Waits for every task Run left behind; destroy the daemon before closing the store.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts everything, waits until ctx is cancelled, then stops. Called once. When it
  // returns, no task of the daemon touches the store any more.
  void Run(const Ctx& ctx);

  store::Store& St;
  apply::Applier App;

  // Where the forwarder listens; tests move it to a free loopback port.
  std::string ForwarderAddress;  // the forwarder's fixed address unless a test moves it
  // First wait before a failed start-up reconcile is tried again; it doubles up to the cap.
  std::chrono::milliseconds ReconcileRetry = std::chrono::seconds(30);
  std::chrono::milliseconds ReconcileRetryMax = std::chrono::minutes(10);
  std::chrono::milliseconds LogCapsRefresh = std::chrono::seconds(30);
  std::chrono::milliseconds FeedHitsSave = std::chrono::seconds(30);
  // The feed worker's filter directory, filter-file port and AdGuard Home address; tests
  // move them off the machine's own.
  std::string FilterDir = kAGHFilterDir;
  int FilterPort;
  std::string AGHAddr = kAGHControlBase;
  // Off in tests that run outside a network namespace: the packet log reads the kernel's
  // NFLOG group of whatever namespace it runs in.
  bool IngestTraffic = true;

  // One schema_meta value, or "" when the row is missing or cannot be read.
  std::string metaGet(const Ctx& ctx, std::string_view key);
  // Pushes the block answer and upstream of the stored DNS settings into the forwarder.
  void applyFilterConfig(const Ctx& ctx);
  // Closes pairing windows an earlier run left open.
  void expireStalePairing(const Ctx& ctx);

  // The forwarder once Run has made it (null before, or in a build without it).
  dnsfilter::Server* Forwarder() const { return dfilter_.get(); }
  // The log store once it opened; null otherwise.
  logstore::Store* Logs() const { return logs_.get(); }
  // The feed worker and the hit counters once Run has made them.
  workers::DNSFeeds* Feeds() const { return dnsfeeds_.get(); }
  workers::FeedHits* Hits() const { return feedHits_.get(); }

 private:
  void logLine(std::string_view line) const;
  LogFn tagged(const char* tag) const;

  void startForwarder(const Ctx& ctx);
  bool reconcileOnce(const Ctx& ctx);
  void reconcileAtStart(const Ctx& ctx);
  void startWorkers(const Ctx& ctx);
  void startLogStore(const Ctx& ctx);
  void pushLogCaps(const Ctx& ctx);
  void saveFeedHits(const Ctx& ctx);
  // Ends every task that may still reach the store; the caller closes it next.
  void stopTasks();

  LogFn log_;
  std::shared_ptr<workers::FeedIndex> feedIndex_;
  std::shared_ptr<workers::FeedHits> feedHits_;
  std::shared_ptr<dnsset::Set> dnsSet_;
  std::unique_ptr<workers::DNSFeeds> dnsfeeds_;
  std::unique_ptr<dnsfilter::Server> dfilter_;
  std::unique_ptr<logstore::Store> logs_;
  std::unique_ptr<Loop> logCaps_;
  std::unique_ptr<logstore::TrafficIngest> ingest_;
  std::unique_ptr<Loop> hitSaver_;
  std::jthread feedsRun_;
  std::jthread initialBuild_;
  std::jthread reconcileRetry_;
  std::unique_ptr<Watchdog> watchdog_;
};

}  // namespace brx::daemon
