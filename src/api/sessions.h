// Server-side state that keeps signed session tokens honest: a token stops working when its
// user logs out, changes password, is renamed or deleted, and a TOTP step works once per
// user. Kept in the intent database so a restart forgets none of it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "store/readpool.h"
#include "store/sessions.h"
#include "store/store.h"

namespace brx::api {

inline constexpr int64_t kSessionLifetime = 43200;  // seconds

// The 32-byte session key under dir ("session.key", 0600; an existing file open to group or
// others is set to 0600 first): read when it holds at least 32 bytes, otherwise replaced by fresh random bytes (which serve this process alone when the
// file cannot be written).
std::string loadOrCreateSessionKey(const std::string& dir);

class SessionState {
 public:
  explicit SessionState(store::Store& st);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Creates the tables and the triggers that revoke a user's tokens whenever the account's
  // password or name changes or the account goes, whoever makes the change. Throws.
  void EnsureSchema();

  // The session of a request's token: its user and expiry with the account's current role
  // and the "wan" listener's flag, when signer signed it, it has not expired and it is still
  // honoured as the database has it now (also another process's revocation); nullopt
  // otherwise. One read on a pool of its own, so it never waits for the store's lock. A
  // token's signature is checked once; its answer is kept only until the next commit, by any
  // process. Throws when the database cannot say.
  struct Checked {
    auth::Session session;
    bool wanListener = false;
  };
  std::optional<Checked> Check(const auth::Signer& signer, std::string_view token, int64_t now);
  // The issue time a fresh token of user gets: now, or one second after the user's last
  // revocation when that is later, so a new login never falls inside it. Throws.
  int64_t IssueTime(const std::string& user, int64_t now);
  // Logout: the token is refused from now until it would have expired. Throws.
  void RevokeToken(std::string_view token, int64_t expires);
  // Every token of user minted up to now is refused. Throws.
  void RevokeUser(const std::string& user);
  // True when step is later than the last step user logged in with, which it then becomes;
  // one transaction, so two logins racing with one code get one success. Throws.
  bool UseTOTPStep(const std::string& user, int64_t step);
  // The read-only connections of the check, for other reads of every request.
  store::ReadPool& Reads() { return reads_; }

 private:
  store::Store& st_;
  store::ReadPool reads_;
  // Tokens seen with a good signature, and what the database said of each after the mark.
  struct Kept {
    const auth::Signer* signer;
    auth::Session session;
    std::optional<store::ReadPool::CommitMark> at;
    std::optional<store::HonouredSession> answer;
  };
  std::mutex keptMu_;
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace brx::api
