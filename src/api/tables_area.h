// The generic table engine's routes (four per list resource, two per single-row table) and
// the feed views beside them: the GeoIP status and the threat-feed refresh.
#pragma once

#include <vector>

#include "api/accounts.h"
#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

class TablesArea {
 public:
  explicit TablesArea(AreaDeps& d);
  static std::vector<Route> Rows();

  void crudList(Call& c);
  void crudCreate(Call& c);
  void crudUpdate(Call& c);
  void crudDelete(Call& c);
  void singletonGet(Call& c);
  void singletonPut(Call& c);
  void handleThreatRefresh(Call& c);
  void handleGeoipStatus(Call& c);

 private:
  Shared& sh_;
  store::Store& St;
  Accounts& acc_;
};

}  // namespace brx::api
