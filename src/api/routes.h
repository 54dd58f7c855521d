// The route table: every API route with its method, exact path, guard, handler, audit
// action and body limit. Each area lists its own rows next to its handlers (Rows()); the
// table is their concatenation.
#pragma once

#include <vector>

#include "api/frame.h"

namespace brx::api {

// Every route, the areas' rows one area after the other.
const std::vector<Route>& Routes();

}  // namespace brx::api
