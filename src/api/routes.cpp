// The route table: the rows of every area, the generic table routes first.
#include "api/routes.h"

#include "api/auth_area.h"
#include "api/dns_control_area.h"
#include "api/dns_endpoints_area.h"
#include "api/logs_area.h"
#include "api/monitoring_area.h"
#include "api/operations_area.h"
#include "api/pairing_area.h"
#include "api/settings_area.h"
#include "api/tables_area.h"

namespace brx::api {

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = [] {
    std::vector<Route> r;
    for (auto rows : {TablesArea::Rows(), AuthArea::Rows(), SettingsArea::Rows(), OperationsArea::Rows(),
                      MonitoringArea::Rows(), LogsArea::Rows(), DNSControlArea::Rows(), DNSEndpointsArea::Rows(),
                      PairingArea::Rows()})
      r.insert(r.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return r;
  }();
  return routes;
}

}  // namespace brx::api
