/*
 * Tests TOTP codes. totpAt computes the six-digit code for a base32 secret at a 30-second step
 * number, and it is checked against the published RFC vectors and the output of the oathtool
 * command for freshly made secrets. TOTPValidate accepts the current step and one step either
 * side, and TOTPMatchStep reports which step matched. Malformed codes or secrets are refused,
 * lower-case secrets give the same codes, and the provisioning URI percent-encodes the user name.
 */
#include "auth/totp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "common/encoding.h"
#include "common/exec.h"

namespace brx::auth {
namespace {

// RFC 6238 appendix B: the ASCII secret "12345678901234567890", SHA-1, last six digits.
const std::string kRFCSecret = Base32Encode("12345678901234567890", Padding::kWithout);

TEST(TOTP, RFC6238Vectors) {
  struct Case {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // The step is the Unix time divided by 30, rounded down: t=59 gives step 1.
  for (const auto& c : cases) EXPECT_EQ(totpAt(kRFCSecret, uint64_t(c.t / 30)), c.code) << c.t;
}

// Turns epoch seconds into the UTC text passed to oathtool's --now option; gmtime_r keeps the
// local time zone out of it.
std::string UTCText(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

TEST(TOTP, MatchesOathtool) {
  exec::RealRunner run;
  for (int i = 0; i < 3; ++i) {
    std::string secret = NewTOTPSecret();
    // 32 base32 characters carry 160 bits, which is a 20-byte secret.
    ASSERT_EQ(secret.size(), 32u);
    ASSERT_TRUE(Base32Decode(secret, Padding::kWithout));
    // The first two times fall in the same 30-second step and should give the same code; i*7 moves
    // the third time a little on each round.
    for (int64_t t : {int64_t(1765785600), int64_t(1765785629), int64_t(1800000000) + i * 7}) {
      auto r = run.Run(Ctx{}, {"oathtool", "--totp", "-b", secret, "--now", UTCText(t)});
      ASSERT_TRUE(r.Ok()) << r.err;
      // oathtool ends its code with a newline.
      EXPECT_EQ(totpAt(secret, uint64_t(t / 30)) + "\n", r.out) << secret << " at " << t;
    }
  }
}

TEST(TOTP, WindowIsOneStepEachWay) {
  // 15 seconds after a step boundary, so both neighbouring steps are a full step away.
  const int64_t now = 1765785615;  // middle of a step
  const uint64_t step = uint64_t(now / 30);
  EXPECT_TRUE(TOTPValidate(kRFCSecret, totpAt(kRFCSecret, step), now));
  EXPECT_TRUE(TOTPValidate(kRFCSecret, totpAt(kRFCSecret, step - 1), now));
  EXPECT_TRUE(TOTPValidate(kRFCSecret, totpAt(kRFCSecret, step + 1), now));
  EXPECT_FALSE(TOTPValidate(kRFCSecret, totpAt(kRFCSecret, step - 2), now));
  EXPECT_FALSE(TOTPValidate(kRFCSecret, totpAt(kRFCSecret, step + 2), now));
  // A code from the next step reports that step, not the current one.
  EXPECT_EQ(TOTPMatchStep(kRFCSecret, totpAt(kRFCSecret, step + 1), now), int64_t(step + 1));
}

TEST(TOTP, MalformedCodesAndSecretsAreRefused) {
  const int64_t now = 1765785615;
  std::string code = totpAt(kRFCSecret, uint64_t(now / 30));
  // The codes tried are five digits, seven digits, an empty string, and the right length with a
  // space in front.
  for (std::string bad : {code.substr(0, 5), code + "0", std::string(""), std::string(" ") + code.substr(1)})
    EXPECT_FALSE(TOTPValidate(kRFCSecret, bad, now)) << bad;
  // A secret that does not decode gives an empty code instead of an error.
  EXPECT_EQ(totpAt("not base32!", 1), "");
  EXPECT_EQ(totpAt("ABC", 1), "");  // 3 characters never decode
  EXPECT_FALSE(TOTPValidate("not base32!", code, now));
}

TEST(TOTP, LowerCaseSecretGivesTheSameCodes) {
  std::string lower;
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  for (char c : kRFCSecret) lower.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  for (uint64_t step : {1u, 37037036u, 41152263u}) EXPECT_EQ(totpAt(lower, step), totpAt(kRFCSecret, step));
}

TEST(TOTP, ProvisioningURIEncodesUserAndIssuer) {
  EXPECT_EQ(TOTPProvisioningURI("admin", "ABCDEFGH"),
            "otpauth://totp/corvane:admin?secret=ABCDEFGH&issuer=corvane&algorithm=SHA1&digits=6&period=30");
  // Percent-encoding the user name turns &, =, ? and : into escapes, so a name cannot add query
  // parameters or split the label; é appears as its two UTF-8 bytes.
  EXPECT_EQ(TOTPProvisioningURI("a b&issuer=x?:é", "ABCDEFGH"),
            "otpauth://totp/corvane:a%20b%26issuer%3Dx%3F%3A%C3%A9?secret=ABCDEFGH&issuer=corvane"
            "&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace brx::auth
