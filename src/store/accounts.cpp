/*
 * Reads and writes administrator accounts and reads the management listeners' login policy.
 * SetAccountPassword runs its own transaction. The two TOTP writers take a SqlRunner so they can
 * be steps of a caller's transaction, and they return the rows changed so the caller can tell
 * whether the condition in their WHERE held. The readers query the store's connection and give
 * nullopt or 0 when no row comes back.
 */
#include "store/accounts.h"

namespace brx::store {

void SetAccountPassword(Store& st, const std::string& username, const std::string& pwHash, const std::string& role) {
  st.WithTx(Ctx(), [&](Tx& tx) {
    // An upsert: on a name conflict only pw_hash changes, so role, TOTP state and created_utc
    // stay; a new row starts with totp_enabled 0 and the current time.
    tx.Exec(
        "INSERT INTO admin_user(username,pw_hash,totp_enabled,role,created_utc) VALUES(?,?,0,?,?) "
        "ON CONFLICT(username) DO UPDATE SET pw_hash=excluded.pw_hash",
        {username, pwHash, role, nowUTC()});
  });
}

std::optional<AdminUser> LoginAccount(Store& st, const std::string& username) {
  auto row = st.DB().QueryRow(
      "SELECT pw_hash,COALESCE(totp_secret,''),totp_enabled,role FROM admin_user WHERE username=?", {username});
  // An unknown username gives nullopt, never an account with empty fields.
  if (!row) return std::nullopt;
  AdminUser u;
  u.Username = username;
  u.PwHash = AsText((*row)[0]);
  u.TotpSecret = AsText((*row)[1]);
  u.TotpEnabled = AsInt((*row)[2]);
  u.Role = AsText((*row)[3]);
  return u;
}

std::optional<AdminUser> AccountByID(Store& st, const std::string& id) {
  // Only these three columns are read; PwHash, Role and the enabled flag keep their defaults in
  // the result.
  auto row = st.DB().QueryRow("SELECT id,username,COALESCE(totp_secret,'') FROM admin_user WHERE id=?", {id});
  if (!row) return std::nullopt;
  AdminUser u;
  u.ID = AsInt((*row)[0]);
  u.Username = AsText((*row)[1]);
  u.TotpSecret = AsText((*row)[2]);
  return u;
}

int64_t AdminsWithTOTP(Store& st) {
  auto row = st.DB().QueryRow(
      "SELECT COUNT(*) FROM admin_user WHERE role='admin' AND totp_enabled=1 AND COALESCE(totp_secret,'')<>''");
  return row ? AsInt((*row)[0]) : 0;
}

int SetFirstTOTPSecret(SqlRunner& db, int64_t id, const std::string& secret) {
  // The first writer wins: if two enrolments race, the second finds a secret already set and
  // changes 0 rows.
  return db.Exec("UPDATE admin_user SET totp_secret=? WHERE id=? AND COALESCE(totp_secret,'')=''", {secret, id});
}

int EnableTOTP(SqlRunner& db, int64_t id, const std::string& username, const std::string& secret) {
  // Matching id and username both means an account renamed since its id was read is left
  // unchanged.
  return db.Exec("UPDATE admin_user SET totp_secret=?,totp_enabled=1 WHERE id=? AND username=?",
                      {secret, id, username});
}

int64_t LoginRateLimit(Store& st) {
  // Limits of 0 or below are ignored, so enabled listeners with limits 0, 30 and 10 give 10.
  auto row = st.DB().QueryRow("SELECT MIN(rate_limit) FROM mgmt_listener WHERE enabled=1 AND rate_limit>0");
  return row ? AsInt((*row)[0]) : 0;
}

bool ListenerEnabled(Store& st, const std::string& iface) {
  auto row = st.DB().QueryRow("SELECT enabled FROM mgmt_listener WHERE iface=?", {iface});
  // A missing listener row reads as disabled, the same as enabled=0.
  return row && AsInt((*row)[0]) == 1;
}

int64_t ListenersForcing2FA(Store& st) {
  auto row = st.DB().QueryRow("SELECT COUNT(*) FROM mgmt_listener WHERE enabled=1 AND force_2fa=1");
  return row ? AsInt((*row)[0]) : 0;
}

}  // namespace brx::store
