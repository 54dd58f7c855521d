// Sign-in, sign-out, "me", and the session and role guard the frame runs before a handler.
#pragma once

#include <vector>

#include "api/accounts.h"
#include "api/frame.h"
#include "api/shared.h"
#include "api/sign_in_lane.h"
#include "auth/device.h"
#include "auth/limiter.h"
#include "auth/token.h"

namespace brx::api {

class AuthArea {
 public:
  explicit AuthArea(AreaDeps& d);
  static std::vector<Route> Rows();

  // Runs the route's guard; throws the refusal (401, 403, 500) for the frame to write.
  void Guard(api::Guard g, Call& c);

  void handleLogin(Call& c);
  void handleLogout(Call& c);
  void handleMe(Call& c);

  // The lane the password checks run on and how addresses stand (for the figures and tests
  // that watch them).
  SignInLane& SignIns() { return lane_; }
  auth::AddressBudget& Addresses() { return addressBudget_; }

 private:
  class Attempt;
  Shared& sh_;
  store::Store& St;
  Accounts& acc_;
  const auth::Signer& signer_;
  const auth::DeviceSigner devices_;
  auth::Limiter limiter_;
  auth::Limiter deviceLimiter_;  // by device id
  auth::AccountThrottle loginThrottle_;
  auth::AddressBudget addressBudget_;
  SignInLane lane_;
};

}  // namespace brx::api
