// Monitoring: the dashboard, metrics samples, the connection tracker and its per-host
// traffic, the ruleset's counters, the audit trail, and the alert rules, targets, history
// and test firing. Commands run through the applier's runner under the request's context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

class MonitoringArea {
 public:
  explicit MonitoringArea(AreaDeps& d);
  static std::vector<Route> Rows();

  void handleDashboard(Call& c);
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

 private:
  // Each line of conntrack -L -o extended as it is read, numbered from 0, standard error's
  // after standard output's; nothing of the listing is held. False when the program is
  // missing or fails: what was seen until then is not the table.
  bool eachConntrackLine(const Ctx& ctx, const std::function<void(size_t, std::string_view)>& fn);
  // "address/prefix" of the LAN interface; "" when it has no address or cannot be read.
  std::string lanNetwork();

  Shared& sh_;
  store::Store& St;
  apply::Applier& App;
  const MonitoringHooks hooks_;
};

}  // namespace brx::api
