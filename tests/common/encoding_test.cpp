#include "common/encoding.h"

#include <gtest/gtest.h>

namespace brx {
namespace {

// RFC 4648 section 10.
TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    const char *in, *b64, *b32;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "MY======"},
      {"fo", "Zm8=", "MZXQ===="},
      {"foo", "Zm9v", "MZXW6==="},
      {"foob", "Zm9vYg==", "MZXW6YQ="},
      {"fooba", "Zm9vYmE=", "MZXW6YTB"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    EXPECT_EQ(Base32Encode(c.in), c.b32);
    EXPECT_EQ(Base64Decode(c.b64), c.in);
    EXPECT_EQ(Base32Decode(c.b32), c.in);
    std::string b64 = c.b64, b32 = c.b32;
    std::string b64raw = b64.substr(0, b64.find('=')), b32raw = b32.substr(0, b32.find('='));
    EXPECT_EQ(Base64Encode(c.in, Padding::kWithout), b64raw);
    EXPECT_EQ(Base32Encode(c.in, Padding::kWithout), b32raw);
    EXPECT_EQ(Base64Decode(b64raw, Padding::kWithout), c.in);
    EXPECT_EQ(Base32Decode(b32raw, Padding::kWithout), c.in);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(Base32Decode(Base32Encode(all, Padding::kWithout), Padding::kWithout), all);
}

TEST(Encoding, DecodersAcceptOnlyTheCanonicalSpelling) {
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "Zm9v\n", " Zm9v", "Zm9v====", "Zm=v", "Zm9-", "A"})
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  EXPECT_FALSE(Base64Decode("Zg==", Padding::kWithout).has_value());
  EXPECT_FALSE(Base64Decode("Zh", Padding::kWithout).has_value());
  for (const char* bad : {"MY=====", "MZ======", "my======", "M=======", "MZXW6Y==", "MZXW1===", "MY"})
    EXPECT_FALSE(Base32Decode(bad).has_value()) << bad;
  EXPECT_FALSE(Base32Decode("MZXW6YQ=", Padding::kWithout).has_value());
  EXPECT_FALSE(Base32Decode("MZX", Padding::kWithout).has_value());
}

}  // namespace
}  // namespace brx
