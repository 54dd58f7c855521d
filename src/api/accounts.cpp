// The accounts' login policy, read from the listeners and the administrators.
#include "api/accounts.h"

#include "store/accounts.h"
#include "store/datatype.h"

namespace brx::api {

namespace {

// A switch member read as its column stores it (" 1 ", true and 1.0 are all 1).
bool truthy(const Json& v) { return store::WholeNumber(v) == std::optional<int64_t>(1); }

}  // namespace

int64_t Accounts::loginRateLimit() {
  try {
    return store::LoginRateLimit(st_);
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<bool> Accounts::wanEnabled() {
  try {
    return store::ListenerEnabled(st_, "wan");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<bool> Accounts::anyListenerForces2FA() {
  try {
    return store::ListenersForcing2FA(st_) > 0;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Accounts::anyAdminHasTOTP() {
  try {
    return store::AdminsWithTOTP(st_) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool Accounts::mgmtUpdateForces2FA(const std::string& iface, const Json& body) {
  const bool hasEnabled = body.is_object() && body.contains("enabled");
  if (iface == "wan" && hasEnabled && truthy(body["enabled"])) return true;
  if (!body.is_object() || !body.contains("force_2fa") || !truthy(body["force_2fa"])) return false;
  if (hasEnabled) return truthy(body["enabled"]);
  try {
    return store::ListenerEnabled(st_, iface);
  } catch (const std::exception&) {
    // Unknown counts as enabled: the check then asks for an enrolled admin first.
    return true;
  }
}

}  // namespace brx::api
