// The administrator accounts and the login policy around them: an account as the login and
// the TOTP enrolment read it, its second factor, and what the management listeners ask of a login.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/store.h"

namespace brx::store {

// ---- accounts (admin_user) ----

// In one transaction, sets the password hash of the account with that name; a missing
// account is made with the role given. An existing one keeps its role, TOTP and id.
void SetAccountPassword(Store& st, const std::string& username, const std::string& pwHash, const std::string& role);

// PwHash, TotpSecret (NULL reads ""), TotpEnabled and Role of the account with that name.
std::optional<AdminUser> LoginAccount(Store& st, const std::string& username);
// ID, Username and TotpSecret (NULL reads "") of the account whose id is the text id
// (bound as the text it is).
std::optional<AdminUser> AccountByID(Store& st, const std::string& id);
// Administrators that can sign in with a second factor: enabled and with a secret.
int64_t AdminsWithTOTP(Store& st);
// Stores secret for an account that has none yet; the rows changed (0: it has one, or no
// such account).
int SetFirstTOTPSecret(SqlRunner& db, int64_t id, const std::string& secret);
// Stores secret and switches the second factor on, for the account with that id and name;
// the rows changed (0: no such account any more).
int EnableTOTP(SqlRunner& db, int64_t id, const std::string& username, const std::string& secret);

// ---- login policy (mgmt_listener) ----

// The lowest per-minute login limit of the enabled listeners; 0 when none sets one.
int64_t LoginRateLimit(Store& st);
// True when the listener of iface ('lan' or 'wan') exists and is enabled.
bool ListenerEnabled(Store& st, const std::string& iface);
// Enabled listeners that force a second factor.
int64_t ListenersForcing2FA(Store& st);

}  // namespace brx::store
