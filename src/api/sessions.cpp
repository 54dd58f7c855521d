#include "api/sessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <mutex>
#include <vector>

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

// Read-only connections of the session check, one per request in flight, each with its two
// statements prepared once. In WAL mode a reader never waits for a writer, and every check
// is its own read transaction, so it sees every revocation committed before it began, from
// this process or another.
struct SessionState::Readers {
  // One statement, so one read transaction: the user's last revocation and whether this
  // token was logged out.
  struct Reader {
    explicit Reader(const std::string& file)
        : db(file, SQLite::OPEN_READONLY, 5000),
          check(db,
                "SELECT (SELECT not_before FROM session_revocation WHERE username=?1),"
                " EXISTS(SELECT 1 FROM session_revoked WHERE token_hash=?2)") {}
    SQLite::Database db;
    SQLite::Statement check;
  };
  static constexpr std::size_t kKeep = 8;  // the worker threads that may check at once

  std::string file;
  std::mutex mu;
  std::vector<std::unique_ptr<Reader>> idle;

  std::unique_ptr<Reader> Take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto r = std::move(idle.back());
        idle.pop_back();
        return r;
      }
    }
    return std::make_unique<Reader>(file);
  }
  void Give(std::unique_ptr<Reader> r) {
    std::lock_guard lk(mu);
    if (idle.size() < kKeep) idle.push_back(std::move(r));
  }
};

SessionState::SessionState(store::Store& st) : st_(st), readers_(std::make_unique<Readers>()) {
  // SQLite reads a name starting with "file:" as a URI; the store takes such names literally.
  const std::string& path = st_.Path();
  readers_->file = path.rfind("file:", 0) == 0 ? "./" + path : path;
}

SessionState::~SessionState() = default;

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
  const std::string hash = tokenHash(token);
  bool honoured = false;
  try {
    auto r = readers_->Take();
    auto& q = r->check;
    q.bind(1, user);
    q.bind(2, hash);
    if (!q.executeStep()) throw Error("session check: no answer");
    const auto notBefore = q.getColumn(0);
    honoured = !(!notBefore.isNull() && expires - kSessionLifetime <= notBefore.getInt64()) && q.getColumn(1).getInt() == 0;
    // Reset before the reader goes back: a statement left stepping keeps its read
    // transaction, and the next check would see this one's snapshot. A reader that failed
    // is dropped instead.
    q.reset();
    readers_->Give(std::move(r));
  } catch (const SQLite::Exception& e) {
    throw Error(std::string("session check: ") + e.what());
  }
  return honoured;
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
