// The accounts as the login and the table engine see them: the session revocations and
// the login policy read from the listeners and the administrators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/sessions.h"
#include "common/json.h"
#include "store/store.h"

namespace brx::api {

class Accounts {
 public:
  explicit Accounts(store::Store& st) : st_(st), sessions_(st) {}

  SessionState& Sessions() { return sessions_; }
  // Ends every session of user (password change, rename, deletion); throws on a database failure.
  void RevokeUserSessions(const std::string& user) { sessions_.RevokeUser(user); }

  // Login policy (reads without a lock). The optional forms are empty when the database
  // could not answer, so the login can refuse instead of skipping the second factor.
  int64_t loginRateLimit();
  std::optional<bool> wanEnabled();
  std::optional<bool> anyListenerForces2FA();
  bool anyAdminHasTOTP();
  // Whether a listener update would leave two-factor login forced.
  bool mgmtUpdateForces2FA(const std::string& iface, const Json& body);

 private:
  store::Store& st_;
  SessionState sessions_;
};

}  // namespace brx::api
