// The management API: one Server whose methods serve every endpoint, behind one route table
// (routes.cpp) and one chain in front of it: security headers, the body limit of the route,
// the session and role guards, then the handler. Handlers are grouped one file per area
// and report failures as brx::Error, whose kind picks the status code.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/reply.h"
#include "api/sessions.h"
#include "api/sources.h"
#include "auth/limiter.h"
#include "auth/token.h"
#include "apply/applier.h"
#include "common/ctx.h"
#include "common/json.h"
#include "common/log.h"
#include "mgmt/http.h"
#include "store/store.h"

namespace brx::dnsset {
class Set;
}
namespace brx::workers {
class FeedHits;
class FeedIndex;
}  // namespace brx::workers

namespace brx::api {

class ChangeUndo;

// Body limits: a login is a few short texts; a backup import carries the whole intent with
// its GeoIP cache; everything else fits a default.
inline constexpr std::size_t kLoginBodyLimit = 8 * 1024;
inline constexpr std::size_t kDefaultBodyLimit = 1024 * 1024;
inline constexpr std::size_t kImportBodyLimit = 64 * 1024 * 1024;

// The console: serves every path outside /api/.
using UIHandler = std::function<void(const mgmt::Request&, mgmt::Response&)>;

// One request as a handler sees it.
struct Call {
  const Ctx& ctx;
  const mgmt::Request& req;
  const mgmt::Peer& peer;
  mgmt::Response& res;
  std::string id;  // the {id} segment of the route, decoded
  // Set by the session guard: the verified token with the account's current role.
  std::optional<auth::Session> session;

  std::string_view Path() const;
  // One query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
};

enum class Guard {
  Public,   // no session needed
  Session,  // any signed-in user
  Admin,    // a signed-in user whose current role is "admin"
};

class Server;
using HandlerFn = void (Server::*)(Call&);

class Server {
 public:
  Server(store::Store& st, apply::Applier& app);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  store::Store& St;
  apply::Applier& App;
  auth::Signer Signer;
  auth::Limiter Limiter;
  auth::AccountThrottle LoginThrottle;
  LogFn Log;  // never empty

  // Whether the "wan" listener is enabled; false when the intent cannot be read.
  std::function<bool()> WANOn;

  std::shared_ptr<MetricsSource> Metrics;

  // Hooks into the daemon's workers; each may stay empty (see the handlers for what then answers).
  std::function<void()> RefetchFeeds;
  std::function<void(const Ctx&)> RefetchNow;
  std::function<void(const Ctx&, const std::string& event)> AlertTest;
  std::function<void(const Ctx&)> RefreshDNSFeeds;
  std::function<void(const Ctx&, int64_t feedID)> RefreshDNSFeed;
  std::function<void()> KickDNSFeeds;
  std::function<void()> KickScheduler;
  std::function<void()> TriggerDiag;
  std::function<void()> ApplyFilterConfig;
  std::shared_ptr<workers::FeedIndex> FeedIndex;
  std::shared_ptr<workers::FeedHits> FeedHits;
  std::shared_ptr<dnsset::Set> DNSSet;
  // (log directory, bytes used, bytes per day)
  std::function<std::tuple<std::string, int64_t, int64_t>()> LogsInfo;
  // (files moved); throws brx::Error
  std::function<int64_t(const std::string& dir)> RelocateLogs;

  void SetUI(UIHandler h) { uiFS_ = std::move(h); }
  void SetLogs(std::shared_ptr<LogSource> s) { logs_ = std::move(s); }
  void SetPairing(std::shared_ptr<PairingService> p) { pairing_ = std::move(p); }

  // What every management listener serves.
  std::shared_ptr<mgmt::Handler> Handler();

  // Shared operations of the handlers.
  static std::string clientIP(const Call& c);
  std::string getMeta(std::string_view key, std::string_view def);
  void setMeta(std::string_view key, std::string_view value);
  // Every row of a query as an object from column name to value, members in column order;
  // no rows give []. Throws brx::Error on the first failure.
  Json rowsToMaps(const std::string& sql, const store::SqlArgs& args = {});

  // The verified session of a guarded request.
  static const auth::Session* sessionFrom(const Call& c) { return c.session ? &*c.session : nullptr; }
  // One audit row (and the line "audit: <user> <action>"); detail may be null. Never fails.
  void audit(const std::string& user, const std::string& action, const std::string& ip, const Json& detail);
  // Ends every session of user (password change, rename, deletion); throws on a database failure.
  void RevokeUserSessions(const std::string& user) { sessions_.RevokeUser(user); }

  // Login policy (reads without a lock). The optional forms are empty when the database
  // could not answer, so the login can refuse instead of skipping the second factor.
  int64_t loginRateLimit();
  std::optional<bool> wanEnabled();
  std::optional<bool> anyListenerForces2FA();
  bool anyAdminHasTOTP();
  // Whether a listener update would leave two-factor login forced.
  bool mgmtUpdateForces2FA(const std::string& iface, const Json& body);

  // ---- monitoring (monitoring.cpp) ----
  // Metrics samples, the connection tracker and its per-host traffic, the ruleset's
  // counters, the audit trail, and the alert rules, targets, history and test firing.
  // Commands run through App.Commands() under the request's context.
  void handleMetrics(Call& c);
  void handleConnections(Call& c);
  void handleDropConnection(Call& c);
  void handleBandwidthUsage(Call& c);
  void handleFirewallStats(Call& c);
  void handleAudit(Call& c);
  void handleAlertsGet(Call& c);
  void handleAlertsPut(Call& c);
  void handleAlertTargetCreate(Call& c);
  void handleAlertTargetDelete(Call& c);
  void handleAlertsHistory(Call& c);
  void handleAlertsTest(Call& c);
  // conntrack -L -o extended: standard output and standard error together; nullopt when
  // the program is missing or fails.
  std::optional<std::string> conntrackListing(const Ctx& ctx);
  // "address/prefix" of the LAN interface; "" when it has no address or cannot be read.
  std::string lanNetwork();
  // ---- end of monitoring ----

  void handleLogin(Call& c);
  void handleLogout(Call& c);
  void handleMe(Call& c);

  // Endpoints of the frame.
  void handleHealth(Call& c);
  void handleVersion(Call& c);
  // Endpoints whose subsystem is wired through a hook: they answer the documented way while
  // the hook is absent.
  void handleDashboard(Call& c);
  void handleLogsRecent(Call& c);
  void handleLogSearch(Call& c);
  void handleLogExport(Call& c);
  void handleLogsStoragePut(Call& c);
  void handlePairingOpen(Call& c);
  void handlePairingConnect(Call& c);
  void handlePairingStatus(Call& c);
  void handleThreatRefresh(Call& c);
  void handleGeoipStatus(Call& c);
  void handleDiagTest(Call& c);

  // ---- settings (settings.cpp) ----
  // The installed legal texts; a missing, unreadable or empty file serves the built-in one.
  std::string EULAPath = "/usr/share/doc/kelvora-oskrel/EULA.txt";
  std::string NoticesPath = "/usr/share/doc/kelvora-oskrel/THIRD-PARTY-NOTICES";

  // The display name: product_name trimmed, "KelvoraFW" when that leaves nothing.
  std::string productName();

  void handleBrandingGet(Call& c);
  void handleBrandingPut(Call& c);
  void handleSSHGet(Call& c);
  void handleSSHPut(Call& c);
  void handleTelemetryGet(Call& c);
  void handleTelemetryPut(Call& c);
  void handleTOTPSetup(Call& c);
  void handleTOTPEnable(Call& c);
  void handleEULA(Call& c);
  void handleLicences(Call& c);

 private:
  // A new secret for an account that already has one waits here until a code from it is
  // confirmed, so an abandoned re-enrolment leaves the working secret in place.
  struct PendingTOTP {
    std::string username, secret;
  };
  std::mutex totpMu_;
  std::map<int64_t, PendingTOTP> totpPending_;

 public:
  // ---- end of settings ----

  // ---- operations and backup (operations.cpp, backup.cpp) ----
  // One audit row in the name and from the address of the request.
  void auditCall(const Call& c, const std::string& action, const Json& detail);
  void handleApply(Call& c);
  void handleConfirm(Call& c);
  void handlePendingConfirm(Call& c);
  void handleRollback(Call& c);
  void handlePanic(Call& c);
  void handlePromoteBlock(Call& c);
  void handleFactoryReset(Call& c);
  void handleSnapshots(Call& c);
  void handleCreateSnapshot(Call& c);
  void handleSnapshotExport(Call& c);
  void handleBackupStatus(Call& c);
  void handleExport(Call& c);
  void handleImport(Call& c);
  // ---- end of operations and backup ----
  // ---- DNS control and block-page settings (dns_control.cpp) ----
  // Forwarder protection pause: a time pauses blocking until then, nothing resumes it.
  std::function<void(std::optional<std::chrono::system_clock::time_point> until)> PauseFilter;
  // Whether the forwarder blocks now (false while paused); empty: not asked.
  std::function<bool()> FilterBlocking;
  // AdGuard Home's control address; empty: agh::kControlBase.
  std::string AGHBase;

  // AdGuard Home's control API: the body of a 200 (GET) or of a status below 300 (POST);
  // other statuses and transport failures throw brx::Error.
  std::string aghGet(const Ctx& ctx, const std::string& path);
  std::string aghPost(const Ctx& ctx, const std::string& path, const std::optional<Json>& body);
  // Applies a stored DNS change; when that fails writes pre back, applies again and returns
  // the error text for a 422.
  std::optional<std::string> dnsApplyGate(const Ctx& ctx, const std::string& reason,
                                          const std::optional<store::Intent>& pre);
  int64_t loadedDomains();
  Json blockPageState(const Ctx& ctx);
  void writeDNSFeeds(Call& c);

  void handleDNSPause(Call& c);
  void handleDNSResume(Call& c);
  void handleDNSProtection(Call& c);
  void handleDNSUpstreamGet(Call& c);
  void handleDNSUpstreamPut(Call& c);
  void handleDNSSchedulesGet(Call& c);
  void handleDNSSchedulesPut(Call& c);
  void handleDNSProfile(Call& c);
  void handleDNSPreset(Call& c);
  void handleDNSCapacity(Call& c);
  void handleBlockPageGet(Call& c);
  void handleBlockPagePut(Call& c);
  void handleDNSRefreshAll(Call& c);
  void handleDNSRefreshOne(Call& c);
  // ---- end of DNS control ----
  // ---- logs (logs.cpp) ----
  void handleLogsStorageGet(Call& c);
  // Where the log store lives and how fast it fills (the logs-storage reply).
  Json logsStorageState();
  // The largest retain_days of log_retention; 0 when it cannot be read.
  int64_t retainDays();
  static constexpr int64_t kLogSearchDefaultLimit = 500;
  static constexpr int64_t kLogSearchMaxLimit = 5000;
  // 1536 -> "1.5 KB": steps of 1024 up to TB, bytes as "0 B".
  static std::string humanBytes(int64_t n);
  // ---- end of logs ----
  // ---- DNS endpoints (dns_endpoints.cpp) ----
  // A rule import carries a whole list; a few MiB hold any list the box can load.
  static constexpr std::size_t kRuleImportBodyLimit = 8 * 1024 * 1024;
  void handleDNSStats(Call& c);
  void handleDNSLive(Call& c);
  void handleDNSQueryLog(Call& c);
  void handleDNSQueryLogExport(Call& c);
  void handleDNSAllowlist(Call& c);
  void handleDNSBlocklist(Call& c);
  void handleDNSRuleBulk(Call& c);
  void handleDNSRuleExport(Call& c);
  void handleDNSCategoriesGet(Call& c);
  void handleDNSCategoryPut(Call& c);
  void handleDNSCategoryPost(Call& c);
  void handleDNSServicesAvailable(Call& c);
  void handleDNSServicesGet(Call& c);
  void handleDNSServicesPut(Call& c);
  void handleDNSClientCategoryPut(Call& c);
  // The rule list of one kind with AdGuard Home's hit counts merged in.
  void dnsRuleView(Call& c, const std::string& kind);
  // ---- end of DNS endpoints ----
  // ---- Generic table engine, row validation and apply gate (tables.cpp, gate.cpp,
  // capacity_guard.cpp) ----
  void crudList(Call& c);
  void crudCreate(Call& c);
  void crudUpdate(Call& c);
  void crudDelete(Call& c);
  void singletonGet(Call& c);
  void singletonPut(Call& c);
  // The API mutation lock: held by every change from its first read of the state it will
  // undo until its apply, and any undo, has returned.
  std::unique_lock<std::mutex> lockMutation();
  // Applies a stored change as an operator apply; when that fails, undo (may be null) is
  // written back and applied again. Nothing on success, else the operator sentence for a
  // 422. An empty reason applies nothing. Call with the mutation lock held.
  std::optional<std::string> applyChecked(const std::string& reason, const ChangeUndo* undo);
  // "" when switching the feeds on stays within the box's blocklist ceiling, else the
  // refusal for a 409.
  std::string capacityGuard(const std::vector<int64_t>& feedIDs);
  // The catalog feeds of those categories that are off.
  std::vector<int64_t> feedIDsInCategories(const std::vector<std::string>& categories);
  // The box's RAM in MiB for the capacity figures; empty reads /proc/meminfo.
  std::function<int64_t()> RAMProbe;

  // Runs the route's guard; false when it has answered the request itself (401, 403).
  bool guard(Guard g, Call& c);

  // The console fallback: plain-text 404 under /api/, the console (or its banner) elsewhere.
  void spa(const mgmt::Request& req, mgmt::Response& res);

 private:
  friend class Router;
  SessionState sessions_;
  UIHandler uiFS_;
  std::shared_ptr<LogSource> logs_;
  std::shared_ptr<PairingService> pairing_;
  std::shared_ptr<mgmt::Handler> handler_;
  std::mutex mutationMu_;  // lockMutation
};

// An audit detail with its secret columns shown as "(set)" or "".
Json MaskSecrets(const Json& detail);
// A typed user name fit for the audit trail: no control characters, at most 64 bytes.
std::string CleanAuditName(std::string_view name);

// Upstream presets (name, plain host:port): the forwarder relays only to addresses.
const std::vector<std::pair<std::string, std::string>>& UpstreamPresets();
// A DNS upstream as host:port with IPv6 in brackets (port 53 when none); throws BadInput for
// a URL, a name, or the local forwarder itself.
std::string ValidUpstream(std::string_view text);
// 1234567 -> "1,234,567".
std::string commafy(int64_t n);

// The five headers every reply carries.
void secHeaders(mgmt::Response& res);

// The value of the first brx_session cookie over every Cookie header.
std::optional<std::string> SessionCookie(const mgmt::RequestHeader& h);

}  // namespace brx::api
