// The `serve` daemon: owns the one applier of the process and wires every part of the
// running box together. Start-up is one list (Daemon::Impl::wire in daemon.cpp): each part
// is a Service or a LoopSpec (common/part.h), started in the order it is registered,
// stopped in reverse, with a log function tagged by the daemon. The daemon owns nothing
// but the objects several parts share and the parts of what it runs itself.
//
// Adding a worker is one line at its place in wire(); the worker's module offers its part,
// with its name, timing and kick, next to the worker:
//
//   // workers/syslog.h
//   LoopSpec SyslogPart(store::Store& st, LogFn log);
//   // wire()
//   parts.Add(workers::SyslogPart(St, parts.Tagged("worker")));
//
// A worker that the API also talks to is made in makeShared() and handed to its part
// (workers::FetchPart(fetch)). Whoever needs a kick (the API, another worker) takes
// parts.KickFn("fetch"); a name that no kickable part carries ends start-up with an error
// before anything starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agh/client.h"
#include "apply/paths.h"
#include "common/ctx.h"
#include "common/log.h"

namespace brx::exec {
class Runner;
}
namespace brx::store {
class Store;
}

namespace brx::daemon {

// AdGuard Home's filter directory; like its control address (agh::kControlBase) it does not
// move with --data.
inline constexpr const char* kAGHFilterDir = "/var/lib/brx/agh/filters";
// The schema_meta row of the saved per-feed hit counters.
inline constexpr const char* kFeedHitsKey = "dns_feed_hits";

// The exit status of `serve` on a damaged intent database: the unit does not restart on
// it (RestartPreventExitStatus), so it shows failed, with the kept ruleset loaded, rather
// than loop.
inline constexpr int kExitDamagedStore = 65;

// The locations `serve` uses: the defaults, with the data directory, the live ruleset and
// the shaping script moved under dataDir when it is not empty.
apply::Paths servePaths(const std::string& dataDir);

// Logs what a damaged intent database means and how an operator restores the box, and
// tells the service manager; returns the one line the process ends with. tables: what can
// no longer be read; exportDir: the nightly export's directory, "" when unknown.
std::string reportDamagedStore(const LogFn& log, const std::string& dbPath, const std::string& cause,
                               const std::vector<std::string>& tables, const std::string& exportDir);

class Daemon {
 public:
  // Where the daemon listens and how often its own loops run. The defaults are the box's;
  // tests move addresses to free loopback ports and shorten the waits.
  struct Options {
    std::string forwarderAddress;  // empty: the forwarder's fixed 127.0.0.1:5356
    std::string filterDir = kAGHFilterDir;
    std::optional<int> filterPort;  // unset: 5354; 0: any free port
    std::string aghAddr = agh::kControlBase;
    bool aghControl = true;  // false: applies never talk to AdGuard Home
    // The packet log reads the NFLOG group of whatever network namespace it runs in.
    bool ingestTraffic = true;
    // Free bytes the log store keeps on its disk; unset: the store's own floor.
    std::optional<uint64_t> logFreeFloor;
    // First wait before a failed start-up reconcile is tried again; it doubles up to the cap.
    std::chrono::milliseconds reconcileRetry = std::chrono::seconds(30);
    std::chrono::milliseconds reconcileRetryMax = std::chrono::minutes(10);
    std::chrono::milliseconds logCapsRefresh = std::chrono::seconds(30);
    std::chrono::milliseconds feedHitsSave = std::chrono::seconds(30);
    // How often the daemon looks whether its statements met a damaged intent database, and
    // how long it waits before it says so again while more of them do.
    std::chrono::milliseconds damageWatch = std::chrono::seconds(5);
    std::chrono::milliseconds damageRepeat = std::chrono::minutes(10);
    // The management API and its listeners on the intent's ports; `serve` turns them on,
    // tests that run outside a network namespace leave the box's ports alone.
    bool managementAPI = false;
  };

  // log receives every line of the process (the command passes ProcessLogFn()).
  Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log);
  Daemon(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log, Options opts);
  // Stops whatever Run left running; destroy the daemon before closing the store.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts every part, waits until ctx is cancelled, then stops them in reverse. Called
  // once. When it returns, also by a throw, no part of the daemon runs any more.
  void Run(const Ctx& ctx);

  // Kicks the part registered under name ("dnsfeeds"); false when none such runs.
  bool Kick(std::string_view name);

  // One schema_meta value, or "" when the row is missing or cannot be read.
  std::string metaGet(const Ctx& ctx, std::string_view key);
  // Pushes the block answer and upstream of the stored DNS settings into the forwarder
  // once it exists; the API's hook after a DNS settings change.
  void applyFilterConfig(const Ctx& ctx);
  // Closes pairing windows an earlier run left open.
  void expireStalePairing(const Ctx& ctx);

  // The objects the parts share; defined in daemon/daemon_impl.h for the daemon's own
  // sources and its tests.
  struct Impl;
  Impl& internals() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brx::daemon
