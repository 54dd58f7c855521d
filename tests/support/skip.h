// Skipping a test that cannot run here, by why it cannot. Used like GTEST_SKIP():
//   BRX_SKIP(kPrerequisite) << "needs root for a network namespace";
// kPrerequisite: something a full test run provides (root, namespaces, the programs and data
//   scripts/bootstrap installs). A skip on a developer's machine; a failure when
//   BRX_TESTS_REQUIRE_ALL=1 (CI sets it), so a runner without them cannot pass green.
// kMachineLacks: the kernel or the machine really lacks it (the cake qdisc, an IPv6
//   loopback, a machine id, a hard file limit that low). Always a skip.
// kOtherRun: the test only runs inside another run of itself (a namespace re-run).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace brx::testing {

enum class SkipKind { kPrerequisite, kMachineLacks, kOtherRun };

inline bool TestsRequireAll() {
  const char* v = std::getenv("BRX_TESTS_REQUIRE_ALL");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

inline bool SkipFails(SkipKind kind) { return kind == SkipKind::kPrerequisite && TestsRequireAll(); }

inline ::testing::TestPartResult::Type SkipResult(SkipKind kind) {
  return SkipFails(kind) ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* SkipPrefix(SkipKind kind) {
  return SkipFails(kind) ? "missing, and BRX_TESTS_REQUIRE_ALL asks for it: " : "";
}

}  // namespace brx::testing

// Returns from the test (or the helper it is in) as GTEST_SKIP and GTEST_FAIL do.
#define BRX_SKIP(kind)                                                                     \
  return GTEST_MESSAGE_(::brx::testing::SkipPrefix(::brx::testing::SkipKind::kind), \
                        ::brx::testing::SkipResult(::brx::testing::SkipKind::kind))
