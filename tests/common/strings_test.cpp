// The shared ASCII text helpers: only ASCII letters and ASCII white space ever change,
// whatever the process locale says about other bytes.
#include "common/strings.h"

#include <gtest/gtest.h>

#include <clocale>

namespace brx {
namespace {

TEST(Strings, CaseAndSpaceTouchOnlyASCII) {
  // Where the machine has it, a single-byte locale in which the C library would fold and
  // classify bytes above 0x7f (0xc4 to 0xe4, 0xa0 as a space).
  std::setlocale(LC_CTYPE, "en_US.ISO-8859-1");
  struct Case {
    std::string in, lower, upper, trimmed;
  };
  const Case cases[] = {
      {"Host", "host", "HOST", "Host"},
      {" \t\r\n\v\fDROP geoip: \n", " \t\r\n\v\fdrop geoip: \n", " \t\r\n\v\fDROP GEOIP: \n", "DROP geoip:"},
      {"\xc4\xb0stanbul \xa0", "\xc4\xb0stanbul \xa0", "\xc4\xb0STANBUL \xa0", "\xc4\xb0stanbul \xa0"},
      {"", "", "", ""},
      {" \t ", " \t ", " \t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLowerASCII(c.in), c.lower);
    EXPECT_EQ(ToUpperASCII(c.in), c.upper);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(Strings, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("content-type", "content-typ"));
  EXPECT_FALSE(EqualFoldASCII("\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9")) << "only ASCII letters fold";
  EXPECT_FALSE(EqualFoldASCII("a-b", "a_b"));
}

}  // namespace
}  // namespace brx
