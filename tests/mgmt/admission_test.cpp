// The admission ledger's word that a burst of connections is over: said once a burst has
// fallen to a handful, once per burst, and never for traffic that stays small.
#include "mgmt/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brx::mgmt {
namespace {

struct BurstEnd : ::testing::Test {
  Admission ledger{4096, 4096};
  int ends = 0;
  std::vector<uint64_t> open;
  std::vector<std::shared_ptr<ConnBase>> victims;
  std::vector<uint64_t> held;
  void SetUp() override {
    ledger.OnBurstEnd([this] { ++ends; });
  }
  // Each connection's address by its place in open.
  static std::string AddressAt(std::size_t i) { return "192.0.2." + std::to_string(i % 200); }
  void Open(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const uint64_t id = ledger.Admit(AddressAt(open.size()), victims, held);
      ASSERT_NE(id, 0u);
      open.push_back(id);
    }
  }
  // Closes until n are left.
  void CloseTo(std::size_t n) {
    while (open.size() > n) {
      const uint64_t id = open.back();
      open.pop_back();
      ledger.Release(AddressAt(open.size()), id);
    }
  }
};

TEST_F(BurstEnd, SaidOnceABurstFallsToAHandful) {
  Open(Admission::kBurstConns - 1);
  CloseTo(0);
  EXPECT_EQ(ends, 0) << "no burst, nothing to say";

  Open(Admission::kBurstConns);
  CloseTo(Admission::kCalmConns + 1);
  EXPECT_EQ(ends, 0);
  CloseTo(Admission::kCalmConns);
  EXPECT_EQ(ends, 1);
  CloseTo(0);
  Open(Admission::kCalmConns);
  CloseTo(0);
  EXPECT_EQ(ends, 1) << "once per burst";

  Open(2 * Admission::kBurstConns);
  CloseTo(0);
  EXPECT_EQ(ends, 2);
}

}  // namespace
}  // namespace brx::mgmt
