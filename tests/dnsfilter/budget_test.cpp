#include "dnsfilter/budget.h"
#include "dnsfilter/suffixes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brx::dnsfilter {
namespace {

TEST(ZoneOf, LastTwoLabels) {
  struct Case {
    const char* name;
    const char* zone;
  } cases[] = {
      {"a.b.example.com", "example.com"}, {"example.com", "example.com"}, {"com", "com"},
      {"", ""},                           {"x1.silent.test", "silent.test"}, {".com", ".com"},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneOf(c.name), c.zone) << c.name;
}

// A forward that only notes that it was told to give up.
struct Forward : ForwardBudget::Sheddable {
  void Shed() override { ++shed; }
  int shed = 0;
  ForwardBudget::Lease lease;
};

class Budget : public ::testing::Test {
 protected:
  // Admits a forward of client for zone; returns its index.
  size_t Add(const std::string& client, const std::string& zone) {
    auto f = std::make_shared<Forward>();
    f->lease = budget_.Admit(client, zone, f);
    forwards_.push_back(f);
    return forwards_.size() - 1;
  }
  std::vector<size_t> Shed() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < forwards_.size(); ++i)
      if (forwards_[i] && forwards_[i]->shed) out.push_back(i);
    return out;
  }

  ForwardBudget budget_{4};
  std::vector<std::shared_ptr<Forward>> forwards_;
};

TEST_F(Budget, BelowTheLimitNothingIsShed) {
  for (int i = 0; i < 4; ++i) Add("a", "z" + std::to_string(i));
  EXPECT_EQ(budget_.Held(), 4u);
  EXPECT_TRUE(Shed().empty());
}

TEST_F(Budget, AtTheLimitTheOldestOfTheHeaviestGoes) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> held;  // client, zone; oldest first
    std::pair<const char*, const char*> newcomer;
    size_t shed;
  } cases[] = {
      {"one client: the zone holding most", {{"a", "ok"}, {"a", "silent"}, {"a", "silent"}, {"a", "silent"}},
       {"a", "ok"}, 1},
      {"the client holding most, even for another's zone",
       {{"b", "silent"}, {"a", "x"}, {"a", "y"}, {"a", "y"}}, {"b", "silent"}, 2},
      {"the newcomer's own group when it holds most", {{"a", "s"}, {"a", "s"}, {"a", "s"}, {"b", "t"}},
       {"a", "s"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forwards_.clear();
    ASSERT_EQ(budget_.Held(), 0u);
    for (const auto& [client, zone] : c.held) Add(client, zone);
    const size_t n = Add(c.newcomer.first, c.newcomer.second);
    EXPECT_EQ(Shed(), std::vector<size_t>{c.shed});
    EXPECT_EQ(forwards_[n]->shed, 0);
    EXPECT_EQ(budget_.Held(), 4u);
  }
}

TEST_F(Budget, RoomComesBackOnceAndOnlyOnce) {
  for (int i = 0; i < 4; ++i) Add("a", "z");
  Add("a", "z");  // sheds 0
  ASSERT_EQ(Shed(), std::vector<size_t>{0});
  // The shed forward ends later: its room was already given to the newcomer.
  forwards_[0].reset();
  EXPECT_EQ(budget_.Held(), 4u);
  forwards_[1].reset();
  EXPECT_EQ(budget_.Held(), 3u);
  Add("b", "y");  // 5
  EXPECT_EQ(Shed(), std::vector<size_t>{});  // 0, shed before, is gone
  // A forward whose owner already went still holds room until its lease goes; shedding it
  // tells nobody and still makes the room.
  ForwardBudget::Lease orphan = budget_.Admit("c", "w", std::weak_ptr<ForwardBudget::Sheddable>());
  EXPECT_EQ(Shed(), std::vector<size_t>{2});  // a held 3 of 4
  Add("c", "w");  // 6: a held 2 of 4, the most
  EXPECT_EQ(Shed(), (std::vector<size_t>{2, 3}));
  Add("c", "w");  // 7: c holds most, the orphan is its oldest
  EXPECT_EQ(Shed(), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(budget_.Held(), 4u);
  { ForwardBudget::Lease gone = std::move(orphan); }
  EXPECT_EQ(budget_.Held(), 4u);
}

}  // namespace
}  // namespace brx::dnsfilter
