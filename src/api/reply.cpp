/*
 * Builds every API reply the same way. Values become compact JSON with a trailing newline, errors
 * become single-member objects, and each ErrorKind maps to an HTTP status. writeError chains
 * KindOf, StatusFor and writeErr, so a caught exception turns into a finished reply in one call.
 * SortedKeys rebuilds a value with every object's keys in ascending order.
 */
#include "api/reply.h"

#include <algorithm>
#include <vector>

namespace brx::api {

void writeJSON(mgmt::Response& res, status st, const Json& v) {
  res.result(st);
  res.set(mgmt::http::field::content_type, "application/json");
  res.body() = MarshalJSON(v);
  res.body() += '\n';
}

void writeErr(mgmt::Response& res, status st, std::string_view message) {
  Json o = Json::object();
  o["error"] = std::string(message);
  writeJSON(res, st, o);
}

// Kinds not listed, including IO and Internal, fall through to 500.
status StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadInput: return status::bad_request;
    case ErrorKind::NotFound: return status::not_found;
    case ErrorKind::Conflict: return status::conflict;
    case ErrorKind::Unavailable: return status::service_unavailable;
    case ErrorKind::Unauthorized: return status::unauthorized;
    case ErrorKind::Forbidden: return status::forbidden;
    case ErrorKind::TooLarge: return status::payload_too_large;
    case ErrorKind::RateLimited: return status::too_many_requests;
    case ErrorKind::Refused: return status::unprocessable_entity;
    case ErrorKind::NotAllowed: return status::method_not_allowed;
    case ErrorKind::Upstream: return status::bad_gateway;
    case ErrorKind::IO:
    case ErrorKind::Internal: break;
  }
  return status::internal_server_error;
}

void writeError(mgmt::Response& res, const std::exception& e) { writeErr(res, StatusFor(KindOf(e)), e.what()); }

// Recursion covers arrays and objects at any depth, and scalars come back unchanged. For example,
// {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
Json SortedKeys(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  // Keys are collected and sorted explicitly, so the order does not depend on how the Json type
  // stores its object members.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = SortedKeys(v.at(k));
  return out;
}

}  // namespace brx::api
