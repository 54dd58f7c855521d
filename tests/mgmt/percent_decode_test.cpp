// The one percent-decoder of paths, path segments and query members.
#include <gtest/gtest.h>

#include "mgmt/http.h"

namespace brx::mgmt {
namespace {

// The decoder turns '+' into a space only when plusIsSpace is set. A trailing '%', a short escape
// like "%4" and escapes with non-hex digits pass through unchanged.
TEST(PercentDecode, PathsAndQueryMembers) {
  const struct {
    std::string_view in;
    bool plusIsSpace;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"%2Fetc%2fpasswd", false, "/etc/passwd"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%41", false, "A"},
      {"100%", false, "100%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"%00x", false, std::string("\0x", 2)},
      {"", true, ""},
  };
  // The %00 case is built with an explicit length of 2, so the decoded NUL byte stays part of the
  // compared string.
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plusIsSpace), c.out) << c.in;
}

}  // namespace
}  // namespace brx::mgmt
