// The inside of the daemon: the objects that several parts (and later the API) share, and
// the list of parts. Only the daemon's sources and its tests include this.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/hooks.h"
#include "apply/applier.h"
#include "daemon/daemon.h"
#include "daemon/notify.h"
#include "daemon/parts.h"
#include "render/inputs.h"

namespace brx::api {
class Management;
struct LogsHooks;
}  // namespace brx::api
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
namespace brx::mgmt {
class HttpServer;
}
namespace brx::vpn {
class Coordinator;
}
namespace brx::diag {
struct Uploader;
}
namespace brx::workers {
class BlockSync;
class Sampler;
class Fetchers;
class DNSFeeds;
class FeedHits;
class FeedIndex;
class Alerts;
}  // namespace brx::workers

namespace brx::daemon {

struct Daemon::Impl {
  Impl(store::Store& st, apply::Paths p, exec::Runner& runner, LogFn log, Options opts);
  ~Impl();  // stops the parts before anything they use goes away

  // Registers every part in start-up order.
  void wire();

  std::string metaGet(const Ctx& ctx, std::string_view key);
  void applyFilterConfig(const Ctx& ctx);
  void expireStalePairing(const Ctx& ctx);
  // The API's log source and its two storage hooks, when the log store opened.
  void wireLogsAPI(api::LogsHooks& h);
  // What the API gets of the daemon's parts (the log routes are wired by startAPI).
  api::Hooks apiHooks();
  // One pass of the damage watch: says damage that statements of the running daemon met,
  // once with what to do, then at most every damageRepeat while more of them meet it.
  void watchDamage();

  store::Store& St;
  exec::Runner& Runner;
  apply::Applier App;
  const Options opts;
  LogFn log;
  Parts parts;

  // Made by wire(); the forwarder and the log store at their parts' turn (null when that
  // part failed).
  std::shared_ptr<workers::FeedIndex> feedIndex;
  std::shared_ptr<workers::FeedHits> feedHits;
  std::shared_ptr<dnsset::Set> dnsSet;
  std::shared_ptr<workers::DNSFeeds> dnsfeeds;
  std::unique_ptr<dnsfilter::Server> dfilter;
  std::unique_ptr<logstore::Store> logs;
  std::unique_ptr<api::Management> api;
  std::shared_ptr<vpn::Coordinator> pairing;
  std::shared_ptr<workers::Fetchers> fetch;
  std::shared_ptr<workers::Sampler> sampler;
  std::shared_ptr<diag::Uploader> diagUpload;
  std::shared_ptr<workers::Alerts> alerts;  // its test firing is the API's AlertTest

 private:
  void makeShared();
  // The log store as it stands when asked: null until it opened (or when it failed).
  std::function<logstore::Store*()> logsNow();

  // The parts of what the daemon runs itself.
  Service feedHitsLoadPart();
  Service forwarderPart();
  Service commitConfirmResumePart();
  LoopSpec commitConfirmWatchPart();
  LoopSpec damageWatchPart();
  Service reconcilePart();
  LoopSpec stepRetryPart();
  LoopSpec diagPart();
  Service logStorePart();
  LoopSpec logCapsPart();
  Service trafficIngestPart();
  LoopSpec feedHitsSavePart();
  Service blockPagePart();
  Service apiPart();
  Service readyPart();
  Service heldServiceStepsPart();
  // What those parts leave running, made at their turn.
  std::jthread reconcileRetryThread;
  std::unique_ptr<logstore::TrafficIngest> ingest;
  std::unique_ptr<mgmt::HttpServer> blockPage;
  std::unique_ptr<Watchdog> watchdog;

  void startForwarder(const Ctx& ctx, const LogFn& log);
  void reconcileAtStart(const Ctx& ctx, std::jthread& retry);
  // failure, when given, gets the error of a failed pass and damaged whether it came from a
  // damaged database.
  bool reconcileOnce(const Ctx& ctx, std::string* failure = nullptr, bool* damaged = nullptr);
  [[noreturn]] void stopOnDamagedStore(const std::string& cause);
  void retryFailedSteps(const Ctx& ctx);
  // The step retry's back-off: the wait before the next try and when it is due.
  std::chrono::milliseconds stepRetryWait{};
  std::chrono::steady_clock::time_point stepRetryDue{};
  // The damage watch's own: the count of statements that met damage when it last spoke.
  uint64_t damageSaidCount = 0;
  std::chrono::steady_clock::time_point damageSaidAt{};
  void openLogStore(const Ctx& ctx);
  // The directory the log store uses: logs_dir, else logs under the data directory.
  std::string logsDir(const Ctx& ctx);
  // The WAN data-plane interface found by MAC as the applier finds it; a name once found
  // stays, "wan0" until one is.
  std::string wanIface();
  std::mutex wanMu;  // guards wanFound
  render::Inputs wanFound;
  // size_cap_mb of the traffic row of log_retention; 0 when it cannot be read.
  int64_t logSizeCapMB(const Ctx& ctx);
  // stream -> size_cap_mb of every row; empty when the query fails, unreadable rows skipped.
  std::map<std::string, int64_t> logCaps(const Ctx& ctx);
  void pushLogCaps(const Ctx& ctx);
  // The saved per-feed hit counters (none when the row is missing or unreadable).
  std::map<int64_t, uint64_t> loadFeedHits(const Ctx& ctx);
  void saveFeedHits(const Ctx& ctx);

  void startAPI(const Ctx& ctx);
};

}  // namespace brx::daemon
