// Device cookies: a browser that signed in as a user keeps a token naming that user and a
// random device id, signed under a key of its own, so that a later sign-in presenting it for
// the same user is told apart from the addresses guessing the account and is held back only
// by the failures of that device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token.h"

namespace brx::auth {

class DeviceSigner {
 public:
  static constexpr int64_t kLifetime = 180 * 24 * 3600;  // seconds

  // Signs under a key made from the session signer's, never under that key itself.
  explicit DeviceSigner(const Signer& sessions);

  static std::string NewDevice();  // a fresh device id
  // The token of device for user, good until now plus kLifetime.
  std::string Mint(std::string_view user, std::string_view device, int64_t now) const;
  // The device of a well-formed, correctly signed, unexpired token minted for user; nullopt
  // otherwise (also for a token of another user).
  std::optional<std::string> Verify(std::string_view token, std::string_view user, int64_t now) const;

 private:
  Signer signer_;
};

}  // namespace brx::auth
