/*
 * Draws bytes from OpenSSL's RAND_bytes, turning any failure into brx::Error with OpenSSL's error
 * text, and compares secrets with CRYPTO_memcmp.
 */
#include "auth/random.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string_view>

#include "common/error.h"

namespace brx::auth {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count, so larger requests are refused before the cast.
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw Error(std::string("random source: ") + buf);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brx::auth
