#include "api/sessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <chrono>

#include "common/error.h"
#include "common/fsutil.h"

namespace brx::api {

namespace {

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

std::string tokenHash(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string loadOrCreateSessionKey(const std::string& dir) {
  const std::string path = dir + "/session.key";
  // A key left readable by others (an older install, a copy by hand) is made owner-only
  // before it is used.
  struct stat sb;
  if (::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
  if (auto data = fs::ReadFile(path); data && data->size() >= 32) return data->substr(0, 32);
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32) != 1) throw Error("session key: random source failed");
  try {
    fs::MakeDirs(dir, 0700);
    fs::WriteFileAtomic(path, key, 0600);
  } catch (const std::exception&) {
    // The fresh key still serves this process; sessions end with it.
  }
  return key;
}

void SessionState::EnsureSchema() { st_.DB().ExecScript(kSchema); }

bool SessionState::Honoured(const std::string& user, std::string_view token, int64_t expires) {
  auto db = st_.DB();
  if (auto r = db.QueryRow("SELECT not_before FROM session_revocation WHERE username=?", {user}))
    if (expires - kSessionLifetime <= store::AsInt((*r)[0])) return false;
  return !db.QueryRow("SELECT 1 FROM session_revoked WHERE token_hash=?", {tokenHash(token)});
}

int64_t SessionState::IssueTime(const std::string& user, int64_t now) {
  if (auto r = st_.DB().QueryRow("SELECT not_before FROM session_revocation WHERE username=?", {user}))
    return std::max(now, store::AsInt((*r)[0]) + 1);
  return now;
}

void SessionState::RevokeToken(std::string_view token, int64_t expires) {
  st_.WithTx(Ctx(), [&](store::Tx& tx) {
    tx.Exec("DELETE FROM session_revoked WHERE expires < ?", {nowUnix()});
    tx.Exec("INSERT OR REPLACE INTO session_revoked(token_hash, expires) VALUES (?,?)", {tokenHash(token), expires});
  });
}

void SessionState::RevokeUser(const std::string& user) {
  st_.DB().Exec("INSERT OR REPLACE INTO session_revocation(username, not_before) VALUES (?,?)", {user, nowUnix()});
}

bool SessionState::UseTOTPStep(const std::string& user, int64_t step) {
  bool fresh = false;
  st_.WithTx(Ctx(), [&](store::Tx& tx) {
    auto r = tx.QueryRow("SELECT step FROM totp_last_step WHERE username=?", {user});
    if (r && store::AsInt((*r)[0]) >= step) return;
    tx.Exec("INSERT OR REPLACE INTO totp_last_step(username, step) VALUES (?,?)", {user, step});
    fresh = true;
  });
  return fresh;
}

}  // namespace brx::api
