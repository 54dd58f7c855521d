// The tables that keep signed session tokens honest: the time from which each user's tokens
// are refused, the logged-out tokens by their hash, and the last TOTP step each user logged
// in with; and the check every guarded request makes against them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/readpool.h"
#include "store/store.h"

namespace brx::store {

// Creates the tables and the triggers that revoke a user's tokens whenever the account's
// password or name changes or the account goes, whoever makes the change.
void EnsureSessionSchema(Store& st);

// What a still honoured token carries now: the account's current role, and whether the "wan"
// management listener is enabled (then every login needs a second factor).
struct HonouredSession {
  std::string role;
  bool wanListener = false;
};

// The account's current role and the listener's flag, when user still has an account,
// nothing revoked user's tokens at or after issued, and the token with this hash was not
// logged out; nullopt otherwise. One statement on a read pool, so it never waits for the
// store's lock and sees every change committed before it, by any process, as of one moment.
std::optional<HonouredSession> HonouredSessionNow(ReadPool& reads, const std::string& user,
                                                 const std::string& tokenHash, int64_t issued);

// When user's tokens were last revoked (unix seconds), if ever.
std::optional<int64_t> UserRevokedAt(Store& st, const std::string& user);
// The token with this hash is refused until expires; expired entries go. One transaction.
void RevokeToken(Store& st, const std::string& tokenHash, int64_t expires, int64_t now);
// Every token of user issued up to now is refused.
void RevokeUser(Store& st, const std::string& user, int64_t now);
// True when step is later than the last step user logged in with, which it then becomes; one
// transaction, so two logins racing with one code get one success.
bool UseTOTPStep(Store& st, const std::string& user, int64_t step);

}  // namespace brx::store
