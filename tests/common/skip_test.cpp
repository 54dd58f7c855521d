// The test skip helper: what a full run must provide fails once the run asks for everything;
// what the machine lacks stays a skip.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/skip.h"

namespace brx::testing {
namespace {

void NeedsRoot() { BRX_SKIP(kPrerequisite) << "needs root"; }
void NoCake() { BRX_SKIP(kMachineLacks) << "no cake qdisc"; }
void InnerRunOnly() { BRX_SKIP(kOtherRun) << "inside the namespace only"; }

// Sets or clears the switch for one case and puts the old value back.
class RequireAll {
 public:
  explicit RequireAll(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) ::setenv(kName, value, 1);
    else ::unsetenv(kName);
  }
  ~RequireAll() {
    if (old_) ::setenv(kName, old_->c_str(), 1);
    else ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "BRX_TESTS_REQUIRE_ALL";
  std::optional<std::string> old_;
};

TEST(Skip, FailsForAMissingPrerequisiteOnlyWhenTheRunRequiresAll) {
  using Type = ::testing::TestPartResult::Type;
  struct Case {
    const char* require;
    void (*skip)();
    Type want;
    const char* reason;
  } cases[] = {
      {nullptr, NeedsRoot, Type::kSkip, "needs root"},
      {"", NeedsRoot, Type::kSkip, "needs root"},
      {"0", NeedsRoot, Type::kSkip, "needs root"},
      {"1", NeedsRoot, Type::kFatalFailure, "needs root"},
      {"1", NoCake, Type::kSkip, "no cake qdisc"},
      {"1", InnerRunOnly, Type::kSkip, "inside the namespace only"},
      {nullptr, NoCake, Type::kSkip, "no cake qdisc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.require ? c.require : "(unset)");
    ::testing::TestPartResultArray results;
    {
      RequireAll env(c.require);
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      c.skip();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.want);
    // The reason is kept either way.
    EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.reason), std::string::npos);
  }
}

}  // namespace
}  // namespace brx::testing
