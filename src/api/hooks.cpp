// Endpoints whose work is done by another subsystem through a hook of the Server. Each one
// answers the documented way while its hook is not wired; the subsystem's own handler
// replaces the "not implemented" branch when it lands.
#include <utility>

#include <boost/beast/http.hpp>

#include "api/server.h"
#include "workers/fetchers.h"

namespace brx::api {

void Server::handleDashboard(Call& c) {
  Json note = Json::object();
  note["note"] = "metrics source not wired";
  if (!Metrics) return writeJSON(c.res, status::ok, note);
  try {
    writeJSON(c.res, status::ok, Metrics->Dashboard(c.ctx));
  } catch (const std::exception&) {
    writeJSON(c.res, status::ok, note);
  }
}

void Server::handleMetrics(Call& c) {
  if (!Metrics) return writeJSON(c.res, status::ok, Json::array());
  notImplemented(c);
}

void Server::handleLogsRecent(Call& c) {
  if (!logs_) return writeErr(c.res, status::service_unavailable, "log store unavailable");
  notImplemented(c);
}

void Server::handleLogSearch(Call& c) {
  if (!logs_) return writeJSON(c.res, status::ok, Json::array());
  notImplemented(c);
}

void Server::handleLogExport(Call& c) {
  if (!logs_) return writeErr(c.res, status::service_unavailable, "log source not wired");
  notImplemented(c);
}

void Server::handleLogsStoragePut(Call& c) {
  if (!RelocateLogs) return writeErr(c.res, status::service_unavailable, "log store not available");
  notImplemented(c);
}

void Server::handlePairingOpen(Call& c) {
  if (!pairing_) return writeErr(c.res, status::service_unavailable, "pairing not wired");
  notImplemented(c);
}

void Server::handlePairingConnect(Call& c) {
  if (!pairing_) return writeErr(c.res, status::service_unavailable, "pairing not wired");
  notImplemented(c);
}

void Server::handlePairingStatus(Call& c) {
  if (!pairing_) {
    Json o = Json::object();
    o["pairing"] = "not wired";
    return writeJSON(c.res, status::ok, o);
  }
  notImplemented(c);
}

void Server::handleDNSRefreshAll(Call& c) {
  if (!RefreshDNSFeeds) return writeErr(c.res, status::service_unavailable, "feed pipeline not available");
  notImplemented(c);
}

void Server::handleDNSRefreshOne(Call& c) {
  if (!RefreshDNSFeed) return writeErr(c.res, status::service_unavailable, "feed pipeline not available");
  notImplemented(c);
}

void Server::handleAlertsTest(Call& c) {
  if (!AlertTest) return writeErr(c.res, status::service_unavailable, "alerting not available on this box");
  notImplemented(c);
}

void Server::handleThreatRefresh(Call& c) {
  if (RefetchNow) RefetchNow(c.ctx);
  else if (RefetchFeeds) RefetchFeeds();
  try {
    writeJSON(c.res, status::ok, workers::ThreatFeedsStatus(St));
  } catch (const std::exception& e) {
    writeErr(c.res, status::internal_server_error, e.what());
  }
}

void Server::handleGeoipStatus(Call& c) {
  try {
    writeJSON(c.res, status::ok, workers::GeoipStatus(St));
  } catch (const std::exception& e) {
    writeErr(c.res, status::internal_server_error, e.what());
  }
}

void Server::handleDiagTest(Call& c) {
  if (TriggerDiag) TriggerDiag();
  Json o = Json::object();
  o["ok"] = true;
  writeJSON(c.res, status::ok, o);
}

}  // namespace brx::api
