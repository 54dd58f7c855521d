// The API's reply conventions: compact JSON with one trailing newline, error objects with a
// single "error" member, and the status that each error kind stands for.
#pragma once

#include <exception>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "mgmt/http.h"

namespace brx::api {

using mgmt::http::status;

// Content-Type application/json, the status, then the value's wire form and "\n".
void writeJSON(mgmt::Response& res, status st, const Json& v);
// {"error": message}
void writeErr(mgmt::Response& res, status st, std::string_view message);
// The status an error kind answers with.
status StatusFor(ErrorKind kind);
// writeErr with the exception's kind and message.
void writeError(mgmt::Response& res, const std::exception& e);

// A copy of v with the members of every object in ascending order of key, the order of
// replies and details built from maps.
Json SortedKeys(const Json& v);

}  // namespace brx::api
