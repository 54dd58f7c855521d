// Method-and-path routing over the route table, and the mgmt::Handler the listeners serve.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"

namespace brx::api {

struct Route;

class Router : public mgmt::Handler {
 public:
  explicit Router(Server& srv);

  struct Match {
    const Route* route;
    std::string id;
  };
  // The route for a method (HEAD as GET) and an exact path.
  std::optional<Match> Find(mgmt::http::verb method, std::string_view path) const;

  // A request without a validly signed, unexpired session cookie gets the public routes'
  // small limit (the login's); a route's larger one needs the cookie. The guard checks the
  // account and the revocations before anything is done, off the I/O thread.
  std::size_t BodyLimit(const mgmt::RequestHeader& h) const override;
  // 401 for a guarded route without such a cookie, else 413.
  void OverLimit(const mgmt::RequestHeader& h, mgmt::Response& res) const override;
  // A GET or HEAD of a route marked atOnce.
  bool AnswersAtOnce(const mgmt::RequestHeader& h) const override;
  // The matched route's lane.
  mgmt::Lane LaneOf(const mgmt::RequestHeader& h) const override;
  // A validly signed, unexpired session cookie (the guard checks the rest later).
  bool SignedIn(const mgmt::RequestHeader& h) const override { return signedCookie(h); }
  void Serve(const Ctx& ctx, const mgmt::Request& req, const mgmt::Peer& peer, mgmt::Response& res) override;

 private:
  struct Compiled {
    const Route* route;
    std::vector<std::string> segments;
  };
  bool signedCookie(const mgmt::RequestHeader& h) const;
  std::optional<Match> scan(mgmt::http::verb method, std::string_view path) const;

  Server& srv_;
  std::vector<Compiled> routes_;
  // The routes without an {id} segment that win for their own path, by method and path: a
  // lookup without splitting the path or walking the table.
  std::map<mgmt::http::verb, std::map<std::string, const Route*, std::less<>>> exact_;
};

}  // namespace brx::api
