// HTTP client over libcurl: one request per call, http and https only, a capped reply body,
// a per-request time-out, and cancellation through Ctx. Safe to use from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ctx.h"

struct sockaddr;

namespace brx::http {

inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kDefaultMaxBody = 16u << 20;  // 16 MiB

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of the field, if present.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; set Content-Type yourself
  std::chrono::milliseconds timeout{30000};  // whole request; the Ctx deadline may cut it shorter
  bool follow_redirects = true;              // at most kMaxRedirects
  size_t max_body = kDefaultMaxBody;
  // Past max_body: false fails the request, true keeps the first max_body bytes and stops.
  bool truncate_body = false;
  // Basic authentication, sent only to the host of url.
  std::string basic_user;
  std::string basic_password;
  // https: the file of trusted CA certificates; empty means the system's. Peer and host
  // name are always verified.
  std::string ca_file;
  // Refuses to connect to a loopback, link-local or unspecified address or to an address
  // of this machine. Checked on the address each connection is about to go to, after name
  // resolution and on every redirect, so no name, DNS answer or Location leads inside.
  bool refuse_local_targets = false;
};

// Why a connection to addr must not be made under refuse_local_targets ("a loopback
// address", "a link-local address", "an unspecified address", "an address of this
// machine"), or nothing. IPv4-mapped IPv6 addresses count as their IPv4 address.
std::optional<std::string> LocalTargetProblem(const struct sockaddr* addr);

struct Response {
  int status = 0;
  std::string reason;  // "Bad Request"
  Headers headers;     // of the last response when redirects were followed
  std::string body;
  bool truncated = false;
  std::string url;  // where the reply came from, after redirects

  // "400 Bad Request" (the code alone when the server sent no reason).
  std::string StatusLine() const;
};

// Sends the request. Throws brx::Error "<METHOD> <url>: <reason>" on transport failures,
// refused protocols and targets, too many redirects, an oversized body, time-out and
// cancellation.
// Any HTTP status is a Response.
Response Do(const Ctx& ctx, const Request& req);

Response Get(const Ctx& ctx, const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(30));
Response Post(const Ctx& ctx, const std::string& url, std::string body, const std::string& content_type,
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace brx::http
