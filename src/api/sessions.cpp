/*
 * Keeps session tokens answerable to the database: it loads or creates the key that tokens are
 * signed with, records a revoked token by its SHA-256 hex, and checks a token first by its
 * signature, then against the revocations read through its own read pool. Check keeps each token's
 * verified session and the database's answer with the commit mark they were read under. A repeated
 * token skips the signature check, and skips the read until any commit moves the mark.
 */
#include "api/sessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "common/error.h"
#include "common/fsutil.h"
#include "store/sessions.h"

namespace brx::api {

namespace {

// The hex of the token's SHA-256 digest is 64 characters, so the database never holds a token that
// could be replayed.
std::string tokenHash(std::string_view token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

constexpr std::size_t kKeepTokens = 1024;  // more start the set afresh

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

SessionState::SessionState(store::Store& st) : st_(st), reads_(st.Path()) {}


std::string loadOrCreateSessionKey(const std::string& dir) {
  const std::string path = dir + "/session.key";
  // A key left readable by others (an older install, a copy by hand) is made owner-only
  // before it is used.
  struct stat sb;
  // lstat reports a symlink as itself, so only a regular file has its mode changed.
  if (::lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 077) != 0) ::chmod(path.c_str(), 0600);
  // A 40-byte file gives its first 32 bytes; a 20-byte file is replaced by a fresh key.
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

void SessionState::EnsureSchema() { store::EnsureSessionSchema(st_); }

std::optional<SessionState::Checked> SessionState::Check(const auth::Signer& signer, std::string_view token,
                                                        int64_t now) {
  // An answer read after its mark was taken holds while the mark stays: no commit since.
  const auto mark = reads_.LastCommit();
  std::optional<auth::Session> signedAs;
  {
    std::lock_guard lk(keptMu_);
    if (auto it = kept_.find(token); it != kept_.end() && it->second.signer == &signer) {
      const Kept& k = it->second;
      if (k.session.Expires < now) return std::nullopt;
      // Without a mark nothing is reused; a kept refusal holds as long as a kept answer does.
      if (mark && k.at == mark) {
        if (!k.answer) return std::nullopt;
        return Checked{{k.session.Username, k.answer->role, k.session.Expires}, k.answer->wanListener};
      }
      signedAs = k.session;
    }
  }
  if (!signedAs) signedAs = signer.Verify(token, now);
  if (!signedAs) return std::nullopt;
  // The issue time is derived from the expiry: a token expiring at 50200 was issued at 7000.
  auto answer = store::HonouredSessionNow(reads_, signedAs->Username, tokenHash(token), signedAs->Expires - kSessionLifetime);
  {
    std::lock_guard lk(keptMu_);
    // With 1024 tokens kept, a new token empties the whole map; a token already kept just has its
    // entry replaced.
    if (kept_.size() >= kKeepTokens && !kept_.count(token)) kept_.clear();
    kept_.insert_or_assign(std::string(token), Kept{&signer, *signedAs, mark, answer});
  }
  if (!answer) return std::nullopt;
  return Checked{{signedAs->Username, answer->role, signedAs->Expires}, answer->wanListener};
}

int64_t SessionState::IssueTime(const std::string& user, int64_t now) {
  // A user revoked at 500 who logs in at 500 gets a token issued at 501.
  if (auto revoked = store::UserRevokedAt(st_, user)) return std::max(now, *revoked + 1);
  return now;
}

void SessionState::RevokeToken(std::string_view token, int64_t expires) {
  store::RevokeToken(st_, tokenHash(token), expires, nowUnix());
}

void SessionState::RevokeUser(const std::string& user) { store::RevokeUser(st_, user, nowUnix()); }

bool SessionState::UseTOTPStep(const std::string& user, int64_t step) { return store::UseTOTPStep(st_, user, step); }

}  // namespace brx::api
