// The route table: every API route with its method, exact path, guard, handler and body
// limit. The table itself is routes.cpp, in one place and in registration order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"

namespace brx::api {

struct Route {
  mgmt::http::verb method;
  std::string pattern;   // "/api/portforwards/{id}": "{id}" is one whole segment
  Guard guard;
  std::string name;      // the handler's name, for logs and tests
  HandlerFn fn;          // the handler; every route has one
  std::size_t bodyLimit = kDefaultBodyLimit;
};

// Every route, in registration order.
const std::vector<Route>& Routes();

}  // namespace brx::api
