// Time-based one-time passwords (RFC 6238: HMAC-SHA-1, 6 digits, 30-second steps) with the
// secret as unpadded base32, and the otpauth:// URI that authenticator apps read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brx::auth {

inline constexpr const char* kTOTPIssuer = "corvane";
inline constexpr int64_t kTOTPPeriod = 30;

// 20 random bytes as unpadded base32 (32 characters).
std::string NewTOTPSecret();

// The 6-digit code of one step; "" when the secret does not decode. Case-insensitive.
std::string totpAt(std::string_view secret, uint64_t step);

// True when code is the code of the step before, the current step or the step after.
bool TOTPValidate(std::string_view secret, std::string_view code);
bool TOTPValidate(std::string_view secret, std::string_view code, int64_t now_unix);

// The step (previous, current or next) whose code equals code; nullopt when none does.
// A login spends that step: the caller keeps each user's last used step and refuses a step
// that is not later, so a code seen once cannot sign in again within its window.
std::optional<int64_t> TOTPMatchStep(std::string_view secret, std::string_view code, int64_t now_unix);

// "otpauth://totp/<issuer>:<user>?secret=...&issuer=<issuer>&algorithm=SHA1&digits=6&period=30"
// with the user name and the issuer percent-encoded, so a name with "&", "?" or a space
// cannot change the URI's meaning.
std::string TOTPProvisioningURI(std::string_view username, std::string_view secret);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string PercentEncode(std::string_view s);

}  // namespace brx::auth
