// The chain in front of every handler: the body limit (from the header and the session
// cookie, before the body is read), security headers, the cross-site check of a change, the
// guard, then the handler; requests that match no route go to the console fallback.
#include <utility>

#include <boost/beast/http.hpp>

#include "api/router.h"

#include "api/cross_site.h"
#include "api/reply.h"
#include "api/routes.h"
#include "api/shared.h"

namespace brx::api {

namespace {

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.empty() || p.front() != '/') return out;
  p.remove_prefix(1);
  while (true) {
    auto i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) break;
    p.remove_prefix(i + 1);
  }
  return out;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

Router::Router(Server& srv) : srv_(srv) {
  for (const auto& r : Routes()) {
    Compiled c{&r, {}};
    for (auto seg : splitPath(r.pattern)) c.segments.emplace_back(seg);
    routes_.push_back(std::move(c));
  }
  for (const auto& r : Routes()) {
    if (r.pattern.find("{id}") != std::string::npos) continue;
    // Only where the walk of the table would pick this row too.
    if (auto m = scan(r.method, r.pattern); m && m->route == &r) exact_[r.method].emplace(r.pattern, &r);
  }
}

std::optional<Router::Match> Router::Find(mgmt::http::verb method, std::string_view path) const {
  if (method == mgmt::http::verb::head) method = mgmt::http::verb::get;
  if (auto byMethod = exact_.find(method); byMethod != exact_.end())
    if (auto it = byMethod->second.find(path); it != byMethod->second.end()) return Match{it->second, {}};
  return scan(method, path);
}

std::optional<Router::Match> Router::scan(mgmt::http::verb method, std::string_view path) const {
  const auto segs = splitPath(path);
  for (const auto& c : routes_) {
    if (c.route->method != method || c.segments.size() != segs.size()) continue;
    std::string id;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      if (c.segments[i] == "{id}") {
        if (segs[i].empty()) ok = false;
        else
          id = mgmt::PercentDecode(segs[i]);
      } else {
        ok = c.segments[i] == segs[i];
      }
    }
    if (ok) return Match{c.route, std::move(id)};
  }
  return std::nullopt;
}

bool Router::signedCookie(const mgmt::RequestHeader& h) const {
  auto token = SessionCookie(h);
  return token && srv_.Signer().Verify(*token);
}

std::size_t Router::BodyLimit(const mgmt::RequestHeader& h) const {
  auto m = Find(h.method(), pathOf(mgmt::Target(h)));
  const std::size_t limit = m ? m->route->bodyLimit : kDefaultBodyLimit;
  if (limit <= kLoginBodyLimit || signedCookie(h)) return limit;
  return kLoginBodyLimit;
}

void Router::OverLimit(const mgmt::RequestHeader& h, mgmt::Response& res) const {
  res.version(h.version());
  secHeaders(res);
  auto m = Find(h.method(), pathOf(mgmt::Target(h)));
  if (m && m->route->guard != Guard::Public && !signedCookie(h)) return writeErr(res, status::unauthorized, "authentication required");
  mgmt::TooLargeReply(res);
}

bool Router::AnswersAtOnce(const mgmt::RequestHeader& h) const {
  if (h.method() != mgmt::http::verb::get && h.method() != mgmt::http::verb::head) return false;
  auto m = Find(h.method(), pathOf(mgmt::Target(h)));
  return m && m->route->atOnce;
}

mgmt::Lane Router::LaneOf(const mgmt::RequestHeader& h) const {
  auto m = Find(h.method(), pathOf(mgmt::Target(h)));
  return m ? m->route->lane : mgmt::Lane::Default;
}

void Router::Serve(const Ctx& ctx, const mgmt::Request& req, const mgmt::Peer& peer, mgmt::Response& res) {
  res.version(req.version());
  secHeaders(res);
  // Before anything else: a page that rebound its own name to the box gets nothing.
  if (auto why = srv_.hostRefusal(req); !why.empty()) return writeErr(res, status::misdirected_request, why);
  auto m = Find(req.method(), pathOf(mgmt::Target(req)));
  if (!m) return srv_.spa(req, res);
  if (ChangesState(req.method()))
    if (auto why = CrossSiteRefusal(req, peer.tls); !why.empty()) return writeErr(res, status::forbidden, why);
  Call c{ctx, req, peer, res, std::move(m->id), std::nullopt, m->route};
  try {
    srv_.guard(m->route->guard, c);
    m->route->fn(srv_, c);
  } catch (const std::exception& e) {
    writeError(res, e);
    // Refused because the box is stopping: the client may come back once it is up again.
    if (res.result() == status::service_unavailable && srv_.Common().Stopping())
      res.set(mgmt::http::field::retry_after, mgmt::kShutdownRetryAfter);
  }
}

}  // namespace brx::api
