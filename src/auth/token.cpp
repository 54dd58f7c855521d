/*
 * Mints and checks stateless session tokens. Mint joins user, role, expiry and a fresh random part
 * with bars, then appends a dot and the base64url HMAC-SHA-256 of that payload under key_. Verify
 * undoes this in order: it splits at the last dot, decodes the payload, compares the MAC in
 * constant time, and only then splits fields and reads the expiry, so unsigned text is never
 * parsed. Derived gives a signer keyed by an HMAC of this key, so tokens signed for one purpose
 * fail under another.
 */
#include "auth/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <ctime>
#include <vector>

#include "auth/random.h"
#include "common/encoding.h"
#include "common/error.h"

namespace brx::auth {
namespace {

constexpr size_t kNonceBytes = 16;
// 16 bytes are 128 bits, and at 6 bits per character unpadded base64url needs 22 characters (21
// full plus one partial); Verify rejects a fourth part of any other length.
constexpr size_t kNonceText = 22;  // its base64url form, unpadded

// No leniency: anything but an optional sign and digits reads as 0,
// which lies in the past, so such a token never verifies.
int64_t ParseExpiry(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The empty check turns "" and a bare "+" into 0; p must reach the end, so "12a" reads as 0
  // while "+123" reads as 123.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

std::vector<std::string_view> SplitBar(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    // At the last part bar is npos and substr takes the rest; "a||b" gives "a", "", "b", and a
    // trailing bar gives an empty final part.
    parts.push_back(s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return parts;
    start = bar + 1;
  }
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), mac, &len))
    throw Error("session token: HMAC failed");
  return std::string(reinterpret_cast<const char*>(mac), len);
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string s = Base64Encode(bytes, Padding::kWithout);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    // Only the URL-safe alphabet is accepted, so text with '+' or '/' fails rather than decoding
    // to the same bytes as text with '-' or '_'.
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return Base64Decode(s, Padding::kWithout);
}

std::string Signer::Mac(std::string_view payload) const { return Base64URLEncode(HmacSha256(key_, payload)); }

// The derived key is the raw HMAC output, not its base64url form.
Signer Signer::Derived(std::string_view purpose) const { return Signer(HmacSha256(key_, purpose)); }

std::string Signer::Mint(const Session& s) const {
  // The random part makes every sign-in a token of its own, also two in the same second.
  std::string payload = s.Username + "|" + s.Role + "|" + std::to_string(s.Expires) + "|" + Base64URLEncode(RandomBytes(kNonceBytes));
  return Base64URLEncode(payload) + "." + Mac(payload);
}

std::optional<Session> Signer::Verify(std::string_view token) const {
  return Verify(token, static_cast<int64_t>(std::time(nullptr)));
}

std::optional<Session> Signer::Verify(std::string_view token, int64_t now_unix) const {
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = Base64URLDecode(token.substr(0, dot));
  if (!payload) return std::nullopt;
  // The MAC is checked over the decoded payload before any field is read, and ConstantTimeEqual
  // keeps the time taken from revealing how many leading characters matched.
  if (!ConstantTimeEqual(token.substr(dot + 1), Mac(*payload))) return std::nullopt;
  auto parts = SplitBar(*payload);
  // Three parts: a token minted before tokens carried their random part.
  if (parts.size() == 4) {
    if (parts[3].size() != kNonceText) return std::nullopt;
  } else if (parts.size() != 3) {
    return std::nullopt;
  }
  int64_t expires = ParseExpiry(parts[2]);
  // An expiry equal to now still verifies: a token with Expires 1000 is accepted at now 1000 and
  // refused at 1001.
  if (expires < now_unix) return std::nullopt;
  return Session{std::string(parts[0]), std::string(parts[1]), expires};
}

}  // namespace brx::auth
