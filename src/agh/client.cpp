/*
 * Implements the control-API client. Get, Post and Put pass their method name and optional body to
 * send, which checks the path and builds one request against base_ with the stored credential as
 * Basic authentication. Whatever status comes back is wrapped in a Reply.
 */
#include "agh/client.h"

#include <utility>

#include "common/error.h"
#include "common/httpclient.h"
#include "common/netaddr.h"

namespace brx::agh {

Client::Client(ControlCredential cred, std::string base) : cred_(std::move(cred)), base_(std::move(base)) {}

Reply Client::Get(const Ctx& ctx, std::string_view path, std::chrono::milliseconds timeout) const {
  return send(ctx, "GET", path, std::nullopt, timeout);
}

Reply Client::Post(const Ctx& ctx, std::string_view path, const std::string& json_body,
                   std::chrono::milliseconds timeout) const {
  return send(ctx, "POST", path, json_body, timeout);
}

Reply Client::Put(const Ctx& ctx, std::string_view path, const std::string& json_body,
                  std::chrono::milliseconds timeout) const {
  return send(ctx, "PUT", path, json_body, timeout);
}

Reply Client::send(const Ctx& ctx, const char* method, std::string_view path, const std::optional<std::string>& body,
                   std::chrono::milliseconds timeout) const {
  // The path is appended to base_ verbatim, so it must start with "/" and hold no spaces or
  // control characters. For example, "control/status" throws here before any request is made.
  if (!path.starts_with("/") || net::HasControlChars(path) || path.find(' ') != std::string_view::npos)
    throw Error("agh: invalid control path");
  http::Request req;
  req.method = method;
  req.url = base_ + std::string(path);
  req.timeout = timeout;
  // AdGuard Home redirects unauthenticated or uninstalled requests to its web pages; the
  // caller wants to see that status, not the page.
  req.follow_redirects = false;
  // Oversized replies are cut rather than failed, and the truncated flag reaches the Reply so
  // callers can tell.
  req.max_body = kMaxReplyBytes;
  req.truncate_body = true;
  req.basic_user = cred_.user;
  req.basic_password = cred_.password;
  // Get passes nullopt, so it sends neither a body nor a Content-Type header; Post and Put always
  // send both.
  if (body) {
    req.body = *body;
    req.headers.Add("Content-Type", "application/json");
  }
  http::Response res = http::Do(ctx, req);
  return Reply{res.status, res.StatusLine(), std::move(res.body), res.truncated};
}

}  // namespace brx::agh
