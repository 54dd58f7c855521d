// Every route of the API, in registration order: the generic table routes first (four per
// resource, two per single-row table), then the rest. A route whose handler is null belongs
// to a part of the API that this build does not hold yet and answers 501.
#include "api/routes.h"

namespace brx::api {

namespace {

using V = mgmt::http::verb;
constexpr Guard P = Guard::Public;
constexpr Guard S = Guard::Session;
constexpr Guard A = Guard::Admin;

// Resource keys of the generic engine, and the guard of their list route.
struct ResourceKey {
  const char* key;
  Guard list;
};
constexpr ResourceKey kResources[] = {
    {"portforwards", S}, {"wanips", S},     {"geoip/countries", S}, {"dns/feeds", S}, {"dns/rules", S},
    {"dns/clients", S},  {"threat/feeds", S}, {"threat/rules", S}, {"lan/subnets", S}, {"neverblock", S},
    {"blocked", S},      {"users", S},      {"mgmt", S},            {"vpn/peers", S}, {"vpn/acl", S},
    {"bandwidth", S},    {"logs/retention", S},
    // The rows of every snapshot carry the whole intent with its secrets.
    {"snapshots-list", A},
};
constexpr const char* kSingletons[] = {"dns/config", "geoip", "attack", "system", "lan", "vpn/identity", "shaping", "integration"};

std::vector<Route> build() {
  std::vector<Route> r;
  for (const auto& res : kResources) {
    const std::string base = std::string("/api/") + res.key;
    r.push_back({V::get, base, res.list, "crudList", &Server::crudList});
    r.push_back({V::post, base, A, "crudCreate", &Server::crudCreate});
    r.push_back({V::put, base + "/{id}", A, "crudUpdate", &Server::crudUpdate});
    r.push_back({V::delete_, base + "/{id}", A, "crudDelete", &Server::crudDelete});
  }
  for (const char* key : kSingletons) {
    const std::string base = std::string("/api/") + key;
    r.push_back({V::get, base, S, "singletonGet", &Server::singletonGet});
    r.push_back({V::put, base, A, "singletonPut", &Server::singletonPut});
  }

  const std::vector<Route> rest = {
      {V::post, "/api/login", P, "handleLogin", &Server::handleLogin, kLoginBodyLimit},
      {V::post, "/api/logout", P, "handleLogout", &Server::handleLogout, kLoginBodyLimit},
      {V::get, "/api/health", P, "handleHealth", &Server::handleHealth},
      {V::get, "/api/version", P, "handleVersion", &Server::handleVersion},
      {V::get, "/api/licences", P, "handleLicences", &Server::handleLicences},
      {V::get, "/api/eula", P, "handleEULA", &Server::handleEULA},
      {V::get, "/api/me", S, "handleMe", &Server::handleMe},
      {V::post, "/api/apply", A, "handleApply", &Server::handleApply},
      {V::post, "/api/confirm", A, "handleConfirm", &Server::handleConfirm},
      {V::get, "/api/pending-confirm", S, "handlePendingConfirm", &Server::handlePendingConfirm},
      {V::post, "/api/rollback/{id}", A, "handleRollback", &Server::handleRollback},
      {V::get, "/api/snapshots", S, "handleSnapshots", &Server::handleSnapshots},
      {V::post, "/api/snapshots", A, "handleCreateSnapshot", &Server::handleCreateSnapshot},
      {V::get, "/api/snapshots/{id}/export", A, "handleSnapshotExport", &Server::handleSnapshotExport},
      {V::get, "/api/backup/status", S, "handleBackupStatus", &Server::handleBackupStatus},
      {V::get, "/api/geoip/status", S, "handleGeoipStatus", &Server::handleGeoipStatus},
      {V::get, "/api/firewall/stats", S, "handleFirewallStats", &Server::handleFirewallStats},
      {V::get, "/api/bandwidth/usage", S, "handleBandwidthUsage", &Server::handleBandwidthUsage},
      {V::get, "/api/logs/recent", S, "handleLogsRecent", &Server::handleLogsRecent},
      {V::get, "/api/alerts", S, "handleAlertsGet", &Server::handleAlertsGet},
      {V::put, "/api/alerts", A, "handleAlertsPut", &Server::handleAlertsPut},
      {V::post, "/api/alerts", A, "handleAlertTargetCreate", &Server::handleAlertTargetCreate},
      {V::delete_, "/api/alerts/{id}", A, "handleAlertTargetDelete", &Server::handleAlertTargetDelete},
      {V::get, "/api/alerts/history", S, "handleAlertsHistory", &Server::handleAlertsHistory},
      {V::post, "/api/alerts/test", A, "handleAlertsTest", &Server::handleAlertsTest},
      {V::post, "/api/panic", A, "handlePanic", &Server::handlePanic},
      {V::post, "/api/blocked/{id}/promote", A, "handlePromoteBlock", &Server::handlePromoteBlock},
      {V::get, "/api/backup/export", A, "handleExport", &Server::handleExport},
      {V::post, "/api/backup/import", A, "handleImport", &Server::handleImport, kImportBodyLimit},
      {V::post, "/api/factory-reset", A, "handleFactoryReset", &Server::handleFactoryReset},
      {V::get, "/api/dashboard", S, "handleDashboard", &Server::handleDashboard},
      {V::get, "/api/metrics", S, "handleMetrics", &Server::handleMetrics},
      {V::get, "/api/logs/search", S, "handleLogSearch", &Server::handleLogSearch},
      {V::get, "/api/logs/export", S, "handleLogExport", &Server::handleLogExport},
      {V::get, "/api/connections", S, "handleConnections", &Server::handleConnections},
      {V::delete_, "/api/connections/{id}", A, "handleDropConnection", &Server::handleDropConnection},
      {V::get, "/api/audit", S, "handleAudit", &Server::handleAudit},
      {V::post, "/api/users/{id}/totp/setup", A, "handleTOTPSetup", &Server::handleTOTPSetup},
      {V::post, "/api/users/{id}/totp/enable", A, "handleTOTPEnable", &Server::handleTOTPEnable},
      {V::post, "/api/dns/feeds/refresh", A, "handleDNSRefreshAll", &Server::handleDNSRefreshAll},
      {V::post, "/api/dns/feeds/{id}/refresh", A, "handleDNSRefreshOne", &Server::handleDNSRefreshOne},
      {V::get, "/api/dns/stats", S, "handleDNSStats", nullptr},
      {V::get, "/api/dns/categories", S, "handleDNSCategoriesGet", nullptr},
      {V::put, "/api/dns/categories/{id}", A, "handleDNSCategoryPut", nullptr},
      {V::post, "/api/dns/categories", A, "handleDNSCategoryPost", nullptr},
      {V::post, "/api/dns/pause", A, "handleDNSPause", &Server::handleDNSPause},
      {V::post, "/api/dns/resume", A, "handleDNSResume", &Server::handleDNSResume},
      {V::get, "/api/dns/protection", S, "handleDNSProtection", &Server::handleDNSProtection},
      {V::get, "/api/dns/upstream", S, "handleDNSUpstreamGet", &Server::handleDNSUpstreamGet},
      {V::put, "/api/dns/upstream", A, "handleDNSUpstreamPut", &Server::handleDNSUpstreamPut},
      {V::get, "/api/dns/schedules", S, "handleDNSSchedulesGet", &Server::handleDNSSchedulesGet},
      {V::put, "/api/dns/schedules", A, "handleDNSSchedulesPut", &Server::handleDNSSchedulesPut},
      {V::post, "/api/dns/profile", A, "handleDNSProfile", &Server::handleDNSProfile},
      {V::post, "/api/dns/preset", A, "handleDNSPreset", &Server::handleDNSPreset},
      {V::get, "/api/dns/capacity", S, "handleDNSCapacity", &Server::handleDNSCapacity},
      {V::get, "/api/dns/querylog", S, "handleDNSQueryLog", nullptr},
      {V::get, "/api/dns/querylog/export", S, "handleDNSQueryLogExport", nullptr},
      {V::get, "/api/dns/live", S, "handleDNSLive", nullptr},
      {V::get, "/api/ssh", S, "handleSSHGet", &Server::handleSSHGet},
      {V::put, "/api/ssh", A, "handleSSHPut", &Server::handleSSHPut},
      {V::get, "/api/settings/branding", S, "handleBrandingGet", &Server::handleBrandingGet},
      {V::put, "/api/settings/branding", A, "handleBrandingPut", &Server::handleBrandingPut},
      {V::get, "/api/settings/block-page", S, "handleBlockPageGet", &Server::handleBlockPageGet},
      {V::put, "/api/settings/block-page", A, "handleBlockPagePut", &Server::handleBlockPagePut},
      {V::get, "/api/settings/telemetry", S, "handleTelemetryGet", &Server::handleTelemetryGet},
      {V::put, "/api/settings/telemetry", A, "handleTelemetryPut", &Server::handleTelemetryPut},
      {V::post, "/api/diag/test", A, "handleDiagTest", &Server::handleDiagTest},
      {V::get, "/api/settings/logs-storage", S, "handleLogsStorageGet", &Server::handleLogsStorageGet},
      {V::put, "/api/settings/logs-storage", A, "handleLogsStoragePut", &Server::handleLogsStoragePut},
      {V::get, "/api/dns/services/available", S, "handleDNSServicesAvailable", nullptr},
      {V::get, "/api/dns/services", S, "handleDNSServicesGet", nullptr},
      {V::put, "/api/dns/services", A, "handleDNSServicesPut", nullptr},
      {V::put, "/api/dns/client-categories", A, "handleDNSClientCategoryPut", nullptr},
      {V::get, "/api/dns/allowlist", S, "handleDNSAllowlist", nullptr},
      {V::get, "/api/dns/blocklist", S, "handleDNSBlocklist", nullptr},
      {V::post, "/api/dns/rules/bulk", A, "handleDNSRuleBulk", nullptr},
      {V::post, "/api/dns/rules/import", A, "handleDNSRuleBulk", nullptr},
      {V::get, "/api/dns/rules/export", S, "handleDNSRuleExport", nullptr},
      {V::post, "/api/threat/refresh", A, "handleThreatRefresh", &Server::handleThreatRefresh},
      {V::post, "/api/vpn/pairing/open", A, "handlePairingOpen", &Server::handlePairingOpen},
      {V::post, "/api/vpn/pairing/connect", A, "handlePairingConnect", &Server::handlePairingConnect},
      {V::get, "/api/vpn/pairing/status", S, "handlePairingStatus", &Server::handlePairingStatus},
  };
  r.insert(r.end(), rest.begin(), rest.end());
  return r;
}

}  // namespace

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = build();
  return routes;
}

}  // namespace brx::api
