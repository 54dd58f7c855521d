/*
 * Checks that ParseNumber takes only a whole string whose value fits the requested type, with a
 * leading plus only when allowed, and that ParseDigits takes plain decimal digits, at most
 * eighteen. Each table is run in one loop, with SCOPED_TRACE naming the input that failed.
 */
#include "common/number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brx {
namespace {

TEST(ParseNumber, TakesOnlyAWholeStringThatFits) {
  struct Case {
    std::string text;
    bool allowPlus;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"42", false, 42},
      {"-7", false, -7},
      {"007", false, 7},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"9223372036854775808", false, std::nullopt},  // one past the end does not wrap
      {"", false, std::nullopt},
      {" 1", false, std::nullopt},  // white space is the caller's to trim
      {"1 ", false, std::nullopt},
      {"12ab", false, std::nullopt},
      {"1.0", false, std::nullopt},
      {"+5", false, std::nullopt},
      {"+5", true, 5},
      {"+", true, std::nullopt},
      {"+-5", true, std::nullopt},
      {"++5", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseNumber<int64_t>(c.text, c.allowPlus), c.want);
  }
  // The target type sets the range: 65535 fits uint16_t and 65536 does not, and "-1" is refused
  // for uint64_t rather than wrapped.
  EXPECT_EQ(ParseNumber<uint16_t>("65535"), uint16_t{65535});
  EXPECT_EQ(ParseNumber<uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(ParseNumber<uint64_t>("-1"), std::nullopt);
  EXPECT_EQ(ParseNumber<double>("2.5"), 2.5);
}

TEST(ParseDigits, DigitsOnlyAndAtMostEighteen) {
  EXPECT_EQ(ParseDigits("0"), 0);
  // Eighteen digits is the longest accepted; the nineteen-digit case below is refused even though
  // its value would fit in int64_t.
  EXPECT_EQ(ParseDigits("123456789012345678"), 123456789012345678);
  for (const char* bad : {"", "1234567890123456789", "-1", "+1", " 1", "1a", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseDigits(bad), std::nullopt);
  }
}

}  // namespace
}  // namespace brx
