// The cross-site check of a request that may change state (POST, PUT, PATCH, DELETE). A
// browser names the page that sent it in Origin (or, without one, Referer): that must be this
// listener's own scheme, host and port as the request's Host names them. A body must come as
// application/json, which a page of another site cannot send without the browser asking the
// server first. Tools that send neither header (curl) pass the first check.
#pragma once

#include <string>

#include "mgmt/http.h"

namespace brx::api {

bool ChangesState(mgmt::http::verb method);

// Why req is refused with a 403; "" when it passes. tls: the listener speaks TLS.
std::string CrossSiteRefusal(const mgmt::Request& req, bool tls);

}  // namespace brx::api
