// Counts in AdGuard Home's documents come from a local process: a number past the int64
// range or with a fraction is read without undefined conversion.
#include <gtest/gtest.h>

#include <limits>

#include "api/dns_views.h"

namespace brx::api {
namespace {

TEST(AGHCounts, TopListCountsOutsideTheRangeAreHeldAtItsEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const Json list = ParseJSON(R"([{"huge":1e300},{"tiny":-1e300},{"frac":2.9},{"u":18446744073709551615},)"
                              R"({"n":-7},{"text":"5"},{"edge":9.2233720368547758e18}])");
  const Json got = kvList(list);
  const std::vector<std::pair<std::string, int64_t>> want = {{"huge", kMax}, {"u", kMax}, {"edge", kMax}, {"frac", 2},
                                                             {"text", 0},    {"n", -7},   {"tiny", kMin}};
  ASSERT_EQ(got.size(), want.size()) << got.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i]["name"], want[i].first) << got.dump();
    EXPECT_EQ(got[i]["count"].get<int64_t>(), want[i].second) << want[i].first;
  }
}

}  // namespace
}  // namespace brx::api
