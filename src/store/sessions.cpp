/*
 * Keeps session state in three tables: each user's revocation time, logged-out token hashes with
 * their expiry, and each user's last used TOTP step. EnsureSessionSchema creates them together
 * with triggers on admin_user, so admin_user must already exist when it runs. HonouredSessionNow
 * checks a token against the account and all three tables in one query on a read pool.
 * RevokeToken, RevokeUser and UseTOTPStep write through the store.
 */
#include "store/sessions.h"

namespace brx::store {

namespace {

// Each trigger stamps the database's current unix seconds and replaces any earlier row. Both key
// on OLD.username, so a rename refuses the old name's tokens. IS NOT compares NULLs as values.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS session_revocation (
  username   TEXT PRIMARY KEY,
  not_before INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS session_revoked (
  token_hash TEXT PRIMARY KEY,
  expires    INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS totp_last_step (
  username TEXT PRIMARY KEY,
  step     INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS admin_user_revoke_on_delete AFTER DELETE ON admin_user BEGIN
  INSERT OR REPLACE INTO session_revocation(username, not_before)
    VALUES (OLD.username, CAST(strftime('%s','now') AS INTEGER));
END;
CREATE TRIGGER IF NOT EXISTS admin_user_revoke_on_change AFTER UPDATE OF pw_hash, username ON admin_user
  WHEN OLD.pw_hash IS NOT NEW.pw_hash OR OLD.username IS NOT NEW.username BEGIN
  INSERT OR REPLACE INTO session_revocation(username, not_before)
    VALUES (OLD.username, CAST(strftime('%s','now') AS INTEGER));
END;
)SQL";

// One statement, so one read transaction: the account, the user's revocations, the token's
// logout and the listener's flag are seen as of one moment.
constexpr const char* kHonouredSessionSQL =
    "SELECT role, coalesce((SELECT enabled=1 FROM mgmt_listener WHERE iface='wan'), 0)"
    " FROM admin_user WHERE username=?1"
    " AND NOT EXISTS(SELECT 1 FROM session_revocation WHERE username=?1 AND not_before>=?3)"
    " AND NOT EXISTS(SELECT 1 FROM session_revoked WHERE token_hash=?2)";

}  // namespace

void EnsureSessionSchema(Store& st) { st.DB().ExecScript(kSchema); }

std::optional<HonouredSession> HonouredSessionNow(ReadPool& reads, const std::string& user,
                                                 const std::string& tokenHash, int64_t issued) {
  // ?1 is the user, ?2 the token hash, ?3 issued. Because the test is not_before >= issued, a
  // token issued in the revocation's own second is refused: revoked at 1000, a token issued at
  // 1000 fails and one issued at 1001 passes.
  auto r = reads.QueryRow(kHonouredSessionSQL, {user, tokenHash, issued});
  // No row covers a missing account, a revoked user and a logged-out token alike.
  if (!r) return std::nullopt;
  // Coalesce makes the flag 0 when there is no "wan" row.
  return HonouredSession{AsText((*r)[0]), AsInt((*r)[1]) == 1};
}

// No row means the user was never revoked.
std::optional<int64_t> UserRevokedAt(Store& st, const std::string& user) {
  auto r = st.DB().QueryRow("SELECT not_before FROM session_revocation WHERE username=?", {user});
  if (!r) return std::nullopt;
  return AsInt((*r)[0]);
}

void RevokeToken(Store& st, const std::string& tokenHash, int64_t expires, int64_t now) {
  st.WithTx(Ctx(), [&](Tx& tx) {
    // Entries with expires before now are pruned in the same transaction, which keeps the table
    // bounded. An entry expiring exactly at now is kept.
    tx.Exec("DELETE FROM session_revoked WHERE expires < ?", {now});
    tx.Exec("INSERT OR REPLACE INTO session_revoked(token_hash, expires) VALUES (?,?)", {tokenHash, expires});
  });
}

// A single statement, outside WithTx, that replaces any earlier time for this user.
void RevokeUser(Store& st, const std::string& user, int64_t now) {
  st.DB().Exec("INSERT OR REPLACE INTO session_revocation(username, not_before) VALUES (?,?)", {user, now});
}

bool UseTOTPStep(Store& st, const std::string& user, int64_t step) {
  bool fresh = false;
  st.WithTx(Ctx(), [&](Tx& tx) {
    auto r = tx.QueryRow("SELECT step FROM totp_last_step WHERE username=?", {user});
    // An equal step counts as used, so a code reused within its step fails, and any earlier step
    // fails too. A user with no row always succeeds the first time.
    if (r && AsInt((*r)[0]) >= step) return;
    tx.Exec("INSERT OR REPLACE INTO totp_last_step(username, step) VALUES (?,?)", {user, step});
    fresh = true;
  });
  return fresh;
}

}  // namespace brx::store
