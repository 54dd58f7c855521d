/*
 * Computes and checks RFC 6238 codes. DecodeSecret upper-cases and pads a base32 secret, CodeAt
 * runs HMAC-SHA-1 over the big-endian step counter and truncates the result to six digits, and
 * TOTPMatchStep tries the steps around now. TOTPValidate only asks whether some step matched, and
 * the provisioning URI percent-encodes each value it interpolates.
 */
#include "auth/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include <fmt/format.h>

#include "auth/random.h"
#include "common/encoding.h"

namespace brx::auth {
namespace {

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::optional<std::string> DecodeSecret(std::string_view secret) {
  std::string s;
  s.reserve(secret.size() + 8);
  for (char c : secret) s.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  while (s.size() % 8 != 0) s.push_back('=');
  return Base32Decode(s, Padding::kWith);
}

std::string CodeAt(const std::string& key, uint64_t step) {
  unsigned char msg[8];
  for (int i = 7; i >= 0; --i, step >>= 8) msg[i] = static_cast<unsigned char>(step & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, mac, &len) || len < 20)
    return "";
  // Dynamic truncation: the low four bits of the last byte pick an offset from 0 to 15, so with at
  // least 20 bytes mac[off + 3] stays in range; the top bit is masked off to give a 31-bit value.
  unsigned off = mac[len - 1] & 0x0f;
  uint32_t bin = (uint32_t(mac[off] & 0x7f) << 24) | (uint32_t(mac[off + 1]) << 16) |
                 (uint32_t(mac[off + 2]) << 8) | uint32_t(mac[off + 3]);
  // The remainder is zero-padded, so 1234 is written as "001234".
  return fmt::format("{:06d}", bin % 1000000);
}

}  // namespace

std::string NewTOTPSecret() { return Base32Encode(RandomBytes(20), Padding::kWithout); }

std::string totpAt(std::string_view secret, uint64_t step) {
  auto key = DecodeSecret(secret);
  if (!key) return "";
  return CodeAt(*key, step);
}

std::optional<int64_t> TOTPMatchStep(std::string_view secret, std::string_view code, int64_t now_unix) {
  if (code.size() != 6) return std::nullopt;
  auto key = DecodeSecret(secret);
  if (!key) return std::nullopt;
  // With now 59 the current step is 1 and steps 0, 1 and 2 are tried; with now 10 it is 0 and step
  // -1 is skipped.
  int64_t step = now_unix / kTOTPPeriod;
  std::optional<int64_t> match;
  // All three are computed and compared so the time taken does not tell which step matched.
  for (int64_t s = step - 1; s <= step + 1; ++s) {
    if (s < 0) continue;
    std::string want = CodeAt(*key, static_cast<uint64_t>(s));
    // The !match test keeps the earliest matching step when two steps share a code.
    if (!want.empty() && ConstantTimeEqual(want, code) && !match) match = s;
  }
  return match;
}

bool TOTPValidate(std::string_view secret, std::string_view code) {
  return TOTPValidate(secret, code, NowUnix());
}

bool TOTPValidate(std::string_view secret, std::string_view code, int64_t now_unix) {
  return TOTPMatchStep(secret, code, now_unix).has_value();
}

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string TOTPProvisioningURI(std::string_view username, std::string_view secret) {
  std::string issuer = PercentEncode(kTOTPIssuer);
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period=30", issuer,
                     PercentEncode(username), PercentEncode(secret), issuer);
}

}  // namespace brx::auth
