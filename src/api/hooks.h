// What the daemon hands each area of the API at construction: the few hooks into its parts
// that the area's endpoints use. A hook left empty (a server without that part) makes its
// routes answer as their handlers document.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "api/sources.h"
#include "common/ctx.h"
#include "common/log.h"

namespace brx::dnsset {
class Set;
}
namespace brx::workers {
class FeedHits;
class FeedIndex;
}  // namespace brx::workers

namespace brx::api {

// Where the forwarder sends what it does not block and, for DNS over TLS, how reaching it
// goes: "connecting" until it learned, "ok", or "failing" with what failed.
struct UpstreamHealth {
  std::string upstream;
  bool encrypted = false;
  std::string state, error, sinceUTC;
};

// What the daemon's parts do for the API, handed over once and shared by every area: the
// kicks a stored change starts, the pushes into the forwarder, the refreshes an operator
// asks for, and where AdGuard Home's control interface is. An empty one is skipped (a kick
// or a push) or makes its route answer as its handler documents.
struct Capabilities {
  // AdGuard Home's control address; empty: agh::kControlBase.
  std::string AGHBase{};
  std::function<void()> RefetchFeeds{};  // GeoIP and threat-IP fetch, not waited for
  // The threat refresh: a fetch waited for; empty: RefetchFeeds.
  std::function<void(const Ctx&)> RefetchNow{};
  std::function<void()> KickDNSFeeds{};   // blocklist cycle
  std::function<void()> KickScheduler{};  // DNS schedule worker
  // The forwarder takes the stored DNS settings again.
  std::function<void()> ApplyFilterConfig{};
  std::function<void(const Ctx&)> RefreshDNSFeeds{};
  std::function<void(const Ctx&, int64_t feedID)> RefreshDNSFeed{};
  std::function<void()> TriggerDiag{};
  // The forwarder's upstream as it runs; empty, or nothing returned: not running.
  std::function<std::optional<UpstreamHealth>()> Upstream{};
  // The box's RAM in MiB, for the blocklist ceiling; empty reads /proc/meminfo.
  std::function<int64_t()> RAMProbe{};
};

struct SettingsHooks {
  // The installed legal texts; a missing, unreadable or empty file serves the built-in one.
  std::string EULAPath = "/usr/share/doc/kelvora-oskrel/EULA.txt";
  std::string NoticesPath = "/usr/share/doc/kelvora-oskrel/THIRD-PARTY-NOTICES";
  // The WAN interface's name (the daemon's, found by MAC), whose link the health reply
  // reads under the applier's SysClassNet; empty function or answer: "wan0".
  std::function<std::string()> WanIface{};
};

struct MonitoringHooks {
  std::shared_ptr<MetricsSource> Metrics{};
  std::function<void(const Ctx&, const std::string& event)> AlertTest{};
};

struct LogsHooks {
  std::shared_ptr<LogSource> Source{};
  // (log directory, bytes used, bytes per day)
  std::function<std::tuple<std::string, int64_t, int64_t>()> Info{};
  // (files moved); throws brx::Error
  std::function<int64_t(const std::string& dir)> Relocate{};
};

struct DNSControlHooks {
  // Forwarder protection pause: a time pauses blocking until then, nothing resumes it.
  std::function<void(std::optional<std::chrono::system_clock::time_point> until)> PauseFilter{};
  // Whether the forwarder blocks now (false while paused); empty: not asked.
  std::function<bool()> FilterBlocking{};
};

// Forwards the local forwarder answered SERVFAIL itself, each reason counted apart.
struct ForwarderFailures {
  uint64_t shed = 0, failed = 0, timed_out = 0;
};

struct DNSEndpointsHooks {
  std::shared_ptr<workers::FeedIndex> FeedIndex{};
  std::shared_ptr<workers::FeedHits> FeedHits{};
  std::shared_ptr<dnsset::Set> DNSSet{};
  // The forwarder's failed forwards; empty, or nothing returned: the forwarder is not running.
  std::function<std::optional<ForwarderFailures>()> Forwarder{};
};

struct PairingHooks {
  std::shared_ptr<PairingService> Service{};
};

// Every area's hooks, as the daemon (or a test) fills them before the server is made.
struct Hooks {
  LogFn Log{};  // empty: lines are dropped
  Capabilities Caps{};
  SettingsHooks Settings{};
  MonitoringHooks Monitoring{};
  LogsHooks Logs{};
  DNSControlHooks DNSControl{};
  DNSEndpointsHooks DNSEndpoints{};
  PairingHooks Pairing{};
};

}  // namespace brx::api
