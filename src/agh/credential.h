// The account that guards AdGuard Home's control interface: a random password kept in the
// settings table (never logged or shown) and its bcrypt hash, which the rendered
// configuration carries so only holders of the password reach the control API.
#pragma once

#include <optional>
#include <string>

#include "store/store.h"

namespace brx::agh {

inline constexpr const char* kControlUser = "brx";
inline constexpr const char* kControlPasswordKey = "agh_control_password";
inline constexpr const char* kControlPasswordHashKey = "agh_control_password_hash";

struct ControlCredential {
  std::string user;
  std::string password;
  std::string password_hash;  // bcrypt of password, stable across applies
};

// Creates the password once and reads it afterwards; the stored hash is kept while it
// still matches the password, so the rendered file only changes when the secret does.
// Needs a read-write store.
ControlCredential EnsureControlCredential(store::Store& st);

// The stored credential when both halves are present and match; never writes (for a
// read-only store).
std::optional<ControlCredential> ReadControlCredential(store::Store& st);

// A fresh "$2b$10$..." hash with a random salt.
std::string BcryptHash(const std::string& password);
bool BcryptMatches(const std::string& password, const std::string& hash);

// n random bytes from OpenSSL as unpadded URL-safe base64.
std::string RandomURLSafeSecret(size_t n = 32);

}  // namespace brx::agh
