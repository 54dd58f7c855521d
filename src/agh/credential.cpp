/*
 * Creates, stores and checks the control account's password. RandomURLSafeSecret makes the secret,
 * and BcryptHash and BcryptMatches hash and test it through libxcrypt. Read and
 * EnsureControlCredential combine these over two settings keys via matching, which yields a
 * credential only when a usable password and a hash that verifies it are both stored.
 */
#include "agh/credential.h"

#include <crypt.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "common/netaddr.h"

namespace brx::agh {

namespace {

constexpr int kBcryptCost = 10;

// An absent or empty password, or one with control characters, counts as missing, so Ensure
// replaces it.
bool usable(const std::optional<std::string>& password) {
  return password && !password->empty() && !net::HasControlChars(*password);
}

std::optional<ControlCredential> matching(const std::optional<std::string>& password,
                                          const std::optional<std::string>& hash) {
  if (!usable(password) || !hash || !BcryptMatches(*password, *hash)) return std::nullopt;
  return ControlCredential{kControlUser, *password, *hash};
}

}  // namespace

std::string RandomURLSafeSecret(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1)
    throw Error("random bytes: RAND_bytes failed");
  std::string b64 = Base64Encode(raw, Padding::kWithout);
  OPENSSL_cleanse(raw.data(), raw.size());
  // Maps the standard base64 alphabet to the URL-safe one. With the default of 32 bytes this gives
  // 43 characters without padding.
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b64;
}

std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null random-bytes argument leaves the salt's randomness to libxcrypt.
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt)) throw Error("bcrypt: no salt");
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), salt, data.get());
  // libxcrypt reports failure as NULL or a text starting with '*'.
  if (!h || h[0] == '*') throw Error("bcrypt: hashing failed");
  return h;
}

bool BcryptMatches(const std::string& password, const std::string& hash) {
  // Hashes that are not bcrypt-style never match; a "$6$..." hash returns false without hashing.
  if (!hash.starts_with("$2")) return false;
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_r(password.c_str(), hash.c_str(), data.get());
  // With the stored hash as its setting, crypt_r re-derives the hash using the same salt and cost,
  // so a match requires an exact text equality.
  return h && h[0] != '*' && hash == h;
}

std::optional<ControlCredential> ReadControlCredential(store::Store& st) {
  return Wrap("agh control credential", [&] {
    return matching(st.GetMeta(kControlPasswordKey), st.GetMeta(kControlPasswordHashKey));
  });
}

ControlCredential EnsureControlCredential(store::Store& st) {
  return Wrap("agh control credential", [&] {
    // The usual case reads and verifies outside the transaction mutex.
    if (auto c = matching(st.GetMeta(kControlPasswordKey), st.GetMeta(kControlPasswordHashKey))) return *c;
    ControlCredential out;
    // Read again inside the transaction: another process may have created it meanwhile,
    // and a second password would lock the first one's holder out.
    st.WithTx(Ctx(), [&](store::Tx&) {
      auto password = st.GetMeta(kControlPasswordKey);
      // An existing usable password is kept; only a missing or unusable one is replaced.
      if (!usable(password)) {
        password = RandomURLSafeSecret();
        st.SetMeta(kControlPasswordKey, *password);
      }
      auto hash = st.GetMeta(kControlPasswordHashKey);
      // The hash is rewritten only when it is absent or stale, so the rendered configuration
      // changes only when the password does.
      if (!hash || !BcryptMatches(*password, *hash)) {
        hash = BcryptHash(*password);
        st.SetMeta(kControlPasswordHashKey, *hash);
      }
      out = ControlCredential{kControlUser, *password, *hash};
    });
    return out;
  });
}

}  // namespace brx::agh
