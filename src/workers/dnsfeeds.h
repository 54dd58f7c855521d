// DNSFeeds: keeps the DNS blocklist feeds downloaded and compiled. A cycle downloads every
// enabled feed that is due (catalog feeds through the signed download), keeps one cache
// file per feed, records each outcome in the feed's row, then recompiles blocklist.txt,
// the attribution index and the forwarder's domain set from all cache files. Cycles run
// at start, every 30 s, on kicks and on refresh requests, one at a time. The worker also
// serves its filter directory on 127.0.0.1:5354 and asks AdGuard Home to refresh its
// filters after each compile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "store/intent.h"
#include "store/store.h"
#include "workers/feedindex.h"
#include "workers/signedfetch.h"

namespace brx {
class Loop;
}
namespace brx::dnsset {
class Set;
}

namespace brx::workers {

class BlocklistCompile;
class FilterServer;

inline constexpr const char* kFeedSignatureRejected = "kelvora feed signature REJECTED (unsigned or untrusted key)";
inline constexpr size_t kFeedMaxBody = 128u << 20;
inline constexpr int kFilterPort = 5354;

class DNSFeeds {
 public:
  DNSFeeds(store::Store& st, std::string filterDir, LogFn log);
  ~DNSFeeds();  // stops the filter server; Run must have returned
  DNSFeeds(const DNSFeeds&) = delete;
  DNSFeeds& operator=(const DNSFeeds&) = delete;

  store::Store& St;
  std::string FilterDir;
  std::string AGHAddr;  // AdGuard Home's control address; empty: agh::kControlBase
  LogFn Log;
  HttpFn Client;  // empty: a new request with a 90 s time-out
  // Feed downloads may reach loopback and the box's own addresses: only for tests whose
  // feed server listens there. The daemon never sets it.
  bool AllowLocalTargets = false;
  std::shared_ptr<FeedIndex> Index;  // optional
  std::shared_ptr<dnsset::Set> Set;  // optional
  std::vector<std::string> TrustedKeys = TrustedPubKeys();
  // Tests move these; the daemon keeps the defaults.
  std::string FilterHost = "127.0.0.1";
  int FilterPort = kFilterPort;
  std::chrono::milliseconds Period{30000};
  std::chrono::milliseconds InitialDeadline{60000};
  std::function<int64_t()> Ceiling;  // empty: capacity::Ceiling
  std::function<SysTime()> Now;      // empty: the system clock

  // Serves the filter files, runs a cycle, then one every Period and on each kick until
  // ctx ends. Cycle errors are dropped (they are in the feed rows and the log).
  void Run(const Ctx& ctx);
  // The daemon's start-up build: serves the filter files and runs one cycle under the
  // initial deadline; an error is logged.
  void InitialBuild(const Ctx& ctx);
  // Download every enabled feed now / that feed (if enabled) and any due one. Throw the
  // cycle's error.
  void RefreshAll(const Ctx& ctx);
  void RefreshFeed(const Ctx& ctx, int64_t id);
  // Asks Run for one more cycle; never waits. Kicks during a cycle coalesce.
  void Kick();
  // Starts the filter-file server once; later calls do nothing.
  void ServeFilters();
  // The port the filter server listens on; 0 when it is not running.
  int FilterServerPort() const;

  // One cycle: force 0 downloads what is due, -1 every enabled feed, an id that feed too.
  void cycle(const Ctx& ctx, int64_t force);
  // Recompiles from the cache files alone, under the cycle lock (nothing happens when no
  // input changed since the last compile).
  void Rebuild(const Ctx& ctx);
  // Start-up: builds the domain set from the last blocklist.txt this box served (minus the
  // hybrid blocks of the current allow rules), so filtering holds from the first query
  // instead of from the first cycle. Returns the number of domains enforced; 0 and nothing
  // changed when there is no set or no file. The attribution index is left to the first
  // cycle, which always compiles from the caches.
  int64_t RestoreServed(const Ctx& ctx);
  std::string cachePath(int64_t id) const;

 private:
  void prepareOnce(const Ctx& ctx);
  // Makes FilterDir and its cache (never their parents); the failure's text, or empty.
  std::string makeCacheDir();
  void ensureFilterDir();  // makeCacheDir or throw (kind Unavailable)
  // A cycle without the filter directory: records why on each due feed's row and logs it
  // once.
  void noFilterDir(const Ctx& ctx, const std::vector<const store::DNSFeed*>& due, const std::string& why);
  std::string servedPath() const;
  bool due(const store::DNSFeed& f, SysTime now) const;
  void fetchOne(const Ctx& ctx, SysTime now, const store::DNSFeed& f);
  std::string download(const Ctx& ctx, const store::DNSFeed& f);
  std::string get(const Ctx& ctx, const std::string& url);
  void writeStatus(const Ctx& ctx, int64_t id, const std::string& status, const std::string& lastSync,
                   const std::string& nextSync, const std::string& lastError, std::optional<int64_t> count);
  void rebuild(const Ctx& ctx, const store::Intent& in);
  // Everything a compile reads, as one text: equal texts give equal compiles.
  std::string compileInputs(const store::Intent& in, const std::vector<std::string>& allow, int64_t ceiling) const;
  // Builds the set from the served blocklist.
  void restoreSetFromServed(int64_t ceiling, const std::vector<std::string>& allow);
  // Builds the set from a finished compile minus the hybrid blocks, records them and
  // returns them; tagged: each name keeps the feed it came from.
  std::vector<std::string> installSet(BlocklistCompile& c, const std::vector<std::string>& allow, bool tagged);
  std::vector<std::string> allowRuleDomains();
  void setMeta(const std::string& key, const std::string& value);
  void aghRefresh(const Ctx& ctx);
  SysTime now() const;
  void log(const std::string& line) const;

  std::mutex cycleMu_;  // held for a whole cycle
  bool prepared_ = false;
  bool setBuilt_ = false;            // the set holds this process's view (restored or compiled)
  bool compiled_ = false;            // a compile ran in this process (the index is filled)
  std::string lastInputs_;           // compileInputs of the last compile that took effect
  std::map<int64_t, int> failures_;  // consecutive failures of feeds without a cache
  std::string dirProblem_;           // why the filter directory could not be made, as last logged

  std::once_flag srvOnce_;
  std::unique_ptr<FilterServer> srv_;
  std::atomic<int> srvPort_{0};  // set once the server runs

  mutable std::mutex loopMu_;
  Loop* loop_ = nullptr;
};

}  // namespace brx::workers
