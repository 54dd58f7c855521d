// The management API: one frame (security headers, body limits, the session and role guard,
// the cross-site check, errors written from their kind) in front of one route table whose
// rows each area registers with its handlers (routes.h). The Server owns the areas, each
// made with what it uses: the shared context (shared.h) and its own hooks (hooks.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/frame.h"
#include "api/hooks.h"
#include "apply/applier.h"
#include "auth/token.h"
#include "common/json.h"
#include "mgmt/http.h"
#include "store/store.h"

namespace brx::api {

class Shared;
class Accounts;
class HostNames;

class Server {
 public:
  Server(store::Store& st, apply::Applier& app, Hooks hooks = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetUI(UIHandler h) { uiFS_ = std::move(h); }

  // What every management listener serves.
  std::shared_ptr<mgmt::Handler> Handler();

  // The area of class A (AuthArea, TablesArea, ...); defined with the list of areas (areas.h).
  template <class A>
  A& Area();
  Shared& Common() { return *shared_; }
  const auth::Signer& Signer() const { return signer_; }

  // The frame's two steps around the handlers: the route's guard (throws the 401, 403 or
  // 500 it answers), and the console fallback (plain-text 404 under /api/, the console or
  // its banner elsewhere).
  void guard(Guard g, Call& c);
  // Why a request is refused for the name it reached the box by; "" when it is one of the box's.
  std::string hostRefusal(const mgmt::Request& req);
  void spa(const mgmt::Request& req, mgmt::Response& res);

 private:
  auth::Signer signer_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<HostNames> hostNames_;
  struct OwnedAreas;
  std::unique_ptr<OwnedAreas> areas_;
  UIHandler uiFS_;
  std::shared_ptr<mgmt::Handler> handler_;
};

}  // namespace brx::api
