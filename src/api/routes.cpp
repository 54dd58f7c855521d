// The route table: the rows of every area, in the order of the list of areas.
#include "api/routes.h"

#include "api/areas.h"

namespace brx::api {

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = Areas::Rows();
  return routes;
}

}  // namespace brx::api
