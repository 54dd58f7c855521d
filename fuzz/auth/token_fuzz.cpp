// The session cookie's token (split, base64url, signature, expiry), TOTP codes and base32
// secrets. No token the key did not sign is accepted, whatever its bytes; a signed token
// with any bit changed is refused; a code is the code of its secret at one of three steps.
//   byte 0 picks the part; the rest is its input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "auth/totp.h"
#include "common/encoding.h"

using namespace brx;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

constexpr int64_t kNow = 1790000000;
const auth::Signer kSigner("fuzz signing key of 32 bytes ...");
const auth::Signer kOther("another key");

bool sixDigits(std::string_view c) {
  return c.size() == 6 && c.find_first_not_of("0123456789") == std::string_view::npos;
}

// Any text as a token: accepted only as a session the key minted, one that is unexpired.
void anyToken(std::string_view token) {
  auto s = kSigner.Verify(token, kNow);
  if (kOther.Verify(token, kNow) && s) fail("one token verified under two keys");
  if (!s) return;
  if (s->Expires < kNow) fail("an expired token was accepted");
  if (s->Username.find('|') != std::string::npos || s->Role.find('|') != std::string::npos) fail("split went wrong");
  if (kSigner.Verify(kSigner.Mint(*s), kNow) != s) fail("the accepted session does not mint back");
}

// A minted token verifies to its session; with one bit changed it is refused.
void mintedToken(std::string_view in) {
  if (in.size() < 4) return;
  const size_t at = static_cast<uint8_t>(in[0]) | (static_cast<uint8_t>(in[1]) << 8);
  const int bit = in[2] & 7;
  in.remove_prefix(3);
  const auto nul = in.find('\0');
  auth::Session s{std::string(in.substr(0, nul)), nul == std::string_view::npos ? "admin" : std::string(in.substr(nul + 1)),
                  kNow + static_cast<int64_t>(at % 7200) - 3600};
  const std::string token = kSigner.Mint(s);
  const bool wellFormed = s.Username.find('|') == std::string::npos && s.Role.find('|') == std::string::npos;
  const auto back = kSigner.Verify(token, kNow);
  if (wellFormed && s.Expires >= kNow && back != s) fail("a minted token did not verify to its session");
  if (back && back != s) fail("a minted token verified to another session");
  if (kOther.Verify(token, kNow)) fail("a token verified under another key");
  std::string flipped = token;
  flipped[at % flipped.size()] ^= static_cast<char>(1 << bit);
  if (kSigner.Verify(flipped, kNow)) fail("a token with a changed bit was accepted");
}

void base64url(std::string_view in) {
  if (auto d = auth::Base64URLDecode(in); d && auth::Base64URLEncode(*d) != in) fail("base64url has two spellings");
  if (auth::Base64URLDecode(auth::Base64URLEncode(in)) != std::string(in)) fail("base64url does not round-trip");
}

void base32(std::string_view in) {
  for (Padding p : {Padding::kWith, Padding::kWithout}) {
    if (auto d = Base32Decode(in, p); d && Base32Encode(*d, p) != in) fail("base32 has two spellings");
    if (Base32Decode(Base32Encode(in, p), p) != std::string(in)) fail("base32 does not round-trip");
  }
}

// secret, then a newline, then a code; the clock from the first byte.
void totp(std::string_view in) {
  if (in.empty()) return;
  const int64_t now = kNow + static_cast<uint8_t>(in[0]) * 7;
  in.remove_prefix(1);
  const auto nl = in.find('\n');
  const std::string_view secret = in.substr(0, nl);
  const std::string_view code = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  const uint64_t step = static_cast<uint64_t>(now / auth::kTOTPPeriod);
  const std::string want = auth::totpAt(secret, step);
  std::string lower(secret);
  for (char& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  if (auth::totpAt(lower, step) != want) fail("the secret's case changed its code");
  if (want.empty()) {
    if (auth::TOTPValidate(secret, code, now) || auth::TOTPValidate(secret, "000000", now))
      fail("a secret that does not decode signed in");
    return;
  }
  if (!sixDigits(want)) fail("a code is not six digits");
  auto m = auth::TOTPMatchStep(secret, want, now);
  if (!m || *m < static_cast<int64_t>(step) - 1 || *m > static_cast<int64_t>(step) + 1) fail("the current code did not match");
  if (auto got = auth::TOTPMatchStep(secret, code, now)) {
    if (!sixDigits(code)) fail("a code that is not six digits matched");
    if (*got < static_cast<int64_t>(step) - 1 || *got > static_cast<int64_t>(step) + 1 ||
        auth::totpAt(secret, static_cast<uint64_t>(*got)) != code)
      fail("a code matched a step it is not the code of");
  }
  const std::string uri = auth::TOTPProvisioningURI(code, secret);
  if (uri.find_first_of(" \r\n") != std::string::npos) fail("the provisioning URI holds a blank");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: anyToken(in); break;
    case 1: mintedToken(in); break;
    case 2: base64url(in); break;
    case 3: base32(in); break;
    default: totp(in); break;
  }
  return 0;
}
