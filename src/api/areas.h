// Every area of the API, written once. The server makes and owns them in this order, and
// the route table takes their rows in this order (the generic table routes first). A new
// area is its class (Rows() and a constructor taking AreaDeps) and one name here.
#pragma once

#include <iterator>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "api/auth_area.h"
#include "api/dns_control_area.h"
#include "api/dns_endpoints_area.h"
#include "api/frame.h"
#include "api/logs_area.h"
#include "api/monitoring_area.h"
#include "api/operations_area.h"
#include "api/pairing_area.h"
#include "api/server.h"
#include "api/settings_area.h"
#include "api/shared.h"
#include "api/tables_area.h"

namespace brx::api {

template <class... A>
struct AreaList {
  using Owned = std::tuple<std::unique_ptr<A>...>;
  // Braced, so the areas are made in the list's order.
  static Owned Make(AreaDeps& d) { return Owned{std::make_unique<A>(d)...}; }
  static std::vector<Route> Rows() {
    std::vector<Route> r;
    const auto add = [&r](std::vector<Route> rows) {
      r.insert(r.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    };
    (add(A::Rows()), ...);
    return r;
  }
};

using Areas = AreaList<TablesArea, AuthArea, SettingsArea, OperationsArea, MonitoringArea, LogsArea, DNSControlArea,
                       DNSEndpointsArea, PairingArea>;

struct Server::OwnedAreas : Areas::Owned {
  explicit OwnedAreas(Areas::Owned all) : Areas::Owned(std::move(all)) {}
};

template <class A>
A& Server::Area() {
  return *std::get<std::unique_ptr<A>>(*areas_);
}

}  // namespace brx::api
