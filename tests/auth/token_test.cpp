#include "auth/token.h"

#include <gtest/gtest.h>

#include <vector>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace brx::auth {
namespace {

const Signer kSigner(std::string(32, 'k'));
constexpr int64_t kNow = 1765785600;

TEST(Token, MintedTokenVerifiesUntilItsExpirySecond) {
  Session s{"alice", "admin", kNow + 43200};
  std::string tok = kSigner.Mint(s);
  EXPECT_EQ(kSigner.Verify(tok, kNow), s);
  EXPECT_EQ(kSigner.Verify(tok, kNow + 43200), s);
  EXPECT_FALSE(kSigner.Verify(tok, kNow + 43201));
}

TEST(Token, LayoutIsPayloadDotMac) {
  std::string tok = kSigner.Mint({"bob", "readonly", 1765785600});
  size_t dot = tok.rfind('.');
  ASSERT_NE(dot, std::string::npos);
  const auto payload = Base64URLDecode(tok.substr(0, dot)).value_or("");
  EXPECT_EQ(payload.rfind("bob|readonly|1765785600|", 0), 0u) << payload;
  EXPECT_EQ(payload.size(), std::string("bob|readonly|1765785600|").size() + 22);
  EXPECT_EQ(tok.size() - dot - 1, 43u);
  EXPECT_EQ(tok.find_first_of("=+/"), std::string::npos);
}

// Two sign-ins of one user in one second are two sessions: one's revocation is not the other's.
TEST(Token, EveryMintIsATokenOfItsOwn) {
  const Session s{"alice", "admin", kNow + 60};
  const std::string a = kSigner.Mint(s), b = kSigner.Mint(s);
  EXPECT_NE(a, b);
  EXPECT_EQ(kSigner.Verify(a, kNow), s);
  EXPECT_EQ(kSigner.Verify(b, kNow), s);
}

TEST(Token, TamperedOrForeignTokensDoNotVerify) {
  std::string tok = kSigner.Mint({"alice", "readonly", kNow + 60});
  size_t dot = tok.rfind('.');
  std::string payloadChanged = Base64URLEncode("alice|admin|" + std::to_string(kNow + 60)) + tok.substr(dot);
  std::string oneCharOff = tok;
  oneCharOff[1] = oneCharOff[1] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"payload altered by one character", oneCharOff},
      {"role swapped, old MAC", payloadChanged},
      {"MAC one character shorter", tok.substr(0, tok.size() - 1)},
      {"MAC one character longer", tok + "A"},
      {"no dot", tok.substr(0, dot) + tok.substr(dot + 1)},
      {"payload not base64url", "a+b/." + tok.substr(dot + 1)},
      {"empty", ""},
      {"other key", Signer(std::string(32, 'x')).Mint({"alice", "readonly", kNow + 60})},
  };
  for (const auto& c : cases) EXPECT_FALSE(kSigner.Verify(c.token, kNow)) << c.name;
}

// A correctly signed token over any payload, to reach the checks behind the MAC.
std::string SignRaw(const std::string& payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string key(32, 'k');
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), mac, &len);
  return Base64URLEncode(payload) + "." + Base64URLEncode({reinterpret_cast<char*>(mac), len});
}

TEST(Token, SignedPayloadsOfTheWrongShapeDoNotVerify) {
  std::string later = std::to_string(kNow + 60);
  // Without the random part: a token minted before it was added.
  EXPECT_TRUE(kSigner.Verify(SignRaw("a|admin|" + later), kNow));
  EXPECT_TRUE(kSigner.Verify(SignRaw("a|admin|" + later + "|" + std::string(22, 'r')), kNow));
  for (std::string payload : std::vector<std::string>{"a|admin", "a|admin|" + later + "|x", "a|admin|" + later + "|" + std::string(23, 'r'),
                                                      "a|admin|" + later + "|" + std::string(22, 'r') + "|", "a|admin|12x", "a|admin|", "a|admin| 9999999999"})
    EXPECT_FALSE(kSigner.Verify(SignRaw(payload), kNow)) << payload;
}

TEST(Token, PayloadShapeIsCheckedAfterTheMac) {
  // A user name with "|" splits into five parts, so its tokens never verify.
  EXPECT_FALSE(kSigner.Verify(kSigner.Mint({"ev|il", "admin", kNow + 60}), kNow));
  // A role text that is not a number in the expiry place reads as 0: long expired.
  EXPECT_FALSE(kSigner.Verify(kSigner.Mint({"a", "admin|", kNow + 60}), kNow));
  EXPECT_FALSE(kSigner.Verify(kSigner.Mint({"a", "b", -1}), kNow));
}

}  // namespace
}  // namespace brx::auth
