// Stateless session tokens: "base64url(user|role|expiry|random).base64url(HMAC-SHA-256)",
// the random part 16 bytes in base64url, so no two sign-ins share a token. Nothing but
// revocations is stored on the server, so a token lives until its expiry, its revocation or
// a change of the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brx::auth {

struct Session {
  std::string Username;
  std::string Role;     // "admin" or "readonly", as stored with the account
  int64_t Expires = 0;  // Unix seconds; valid while Expires >= now

  bool operator==(const Session&) const = default;
};

class Signer {
 public:
  explicit Signer(std::string key) : key_(std::move(key)) {}

  std::string Mint(const Session& s) const;
  // The session of a well-formed, correctly signed, unexpired token; nullopt otherwise,
  // without saying why.
  std::optional<Session> Verify(std::string_view token) const;
  std::optional<Session> Verify(std::string_view token, int64_t now_unix) const;
  // A signer over a key of its own made from this one for purpose, so that nothing one of
  // them signs verifies under the other.
  Signer Derived(std::string_view purpose) const;

 private:
  std::string Mac(std::string_view payload) const;  // base64url, no padding
  std::string key_;
};

// Base64url without padding, the token's two halves.
std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace brx::auth
