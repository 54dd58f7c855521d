// The schedule worker against a real store with an injected local clock.
#include "workers/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/tempdir.h"

namespace brx::workers {
namespace {

constexpr int kSun = 0, kMon = 1, kFri = 5, kSat = 6;

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = store::Store::Open(tmp.File("intent.db"));
    st->DB().Exec("DELETE FROM dns_feed");
    addFeed(12, "ads");
    addFeed(20, "social");
    addFeed(21, "social");
    addFeed(30, "adult");
    sched = std::make_unique<Scheduler>(
        *st, [this](std::string_view l) { lines.emplace_back(l); }, [this] { ++kicks; }, [this] { return now; });
  }
  void addFeed(int64_t id, const std::string& cat) {
    st->DB().Exec("INSERT INTO dns_feed (id,name,category,url,enabled) VALUES (?,?,?,?,0)",
                  {id, "f" + std::to_string(id), cat, "https://example.invalid/" + std::to_string(id)});
  }
  int64_t enabled(int64_t id) {
    return store::AsInt((*st->DB().QueryRow("SELECT enabled FROM dns_feed WHERE id=?", {id}))[0]);
  }
  bool at(int weekday, int hour, int minute) {
    now = LocalTime{weekday, hour, minute};
    return sched->Evaluate(Ctx());
  }

  brx::testing::TempDir tmp;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<Scheduler> sched;
  LocalTime now{};
  std::vector<std::string> lines;
  int kicks = 0;
};

TEST(ParseHM, Forms) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {{"08:00", 480}, {"8:5", 485}, {" 23 : 59 ", 1439}, {"0:00", 0}, {"1200", std::nullopt},
               {"12:30:45", std::nullopt}, {"ab:00", std::nullopt}, {":30", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parseHM(c.text), c.want) << c.text;
}

TEST(InWindow, BoundariesMidnightAndWeekdays) {
  const ScheduleRow school{12, "", {1, 2, 3, 4, 5}, "08:00", "16:00"};
  const ScheduleRow night{0, "x", {}, "22:00", "06:00"};
  const ScheduleRow fridayNight{0, "x", {kFri}, "22:00", "06:00"};
  const ScheduleRow never{0, "x", {}, "08:00", "08:00"};
  struct Case {
    const ScheduleRow* row;
    LocalTime at;
    bool want;
  } cases[] = {
      {&school, {kMon, 7, 59}, false}, {&school, {kMon, 8, 0}, true},   {&school, {kMon, 15, 59}, true},
      {&school, {kMon, 16, 0}, false}, {&school, {kSat, 10, 0}, false}, {&school, {kSun, 10, 0}, false},
      {&night, {kSat, 21, 59}, false}, {&night, {kSat, 22, 0}, true},   {&night, {kSun, 0, 0}, true},
      {&night, {kSun, 5, 59}, true},   {&night, {kSun, 6, 0}, false},
      // The weekday is today's, also after midnight.
      {&fridayNight, {kFri, 23, 0}, true}, {&fridayNight, {kFri, 3, 0}, true}, {&fridayNight, {kSat, 3, 0}, false},
      {&never, {kMon, 8, 0}, false},   {&never, {kMon, 12, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inWindow(c.at, *c.row), c.want) << c.row->start << "-" << c.row->end << " day " << c.at.weekday << " "
                                              << c.at.hour << ":" << c.at.minute;
}

TEST(ParseSchedules, WrongTypesSpoilTheWholeList) {
  EXPECT_FALSE(ParseSchedules(R"([{"feed_id":"12","start":"08:00","end":"09:00"}])"));
  EXPECT_FALSE(ParseSchedules(R"([{"feed_id":12,"days":["mon"]}])"));
  EXPECT_FALSE(ParseSchedules(R"({"feed_id":12})"));
  EXPECT_FALSE(ParseSchedules("not json"));
  EXPECT_EQ(ParseSchedules("null")->size(), 0u);
  auto ok = ParseSchedules(R"([{"feed_id":12,"days":[1,2],"start":"08:00","end":"09:00","note":"x"}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].days, (std::vector<int64_t>{1, 2}));
}

TEST_F(SchedulerTest, SchoolHoursFeedSwitchesAtTheBoundariesOnly) {
  st->SetMeta("dns_schedules", R"([{"feed_id":12,"days":[1,2,3,4,5],"start":"08:00","end":"16:00"}])");
  EXPECT_FALSE(at(kMon, 7, 59));
  EXPECT_EQ(enabled(12), 0);
  EXPECT_TRUE(at(kMon, 8, 0));
  EXPECT_EQ(enabled(12), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"scheduler: feed=12 -> enabled=1"}));
  EXPECT_EQ(kicks, 1);
  // Every target already where it belongs: no write, no line, no kick.
  EXPECT_FALSE(at(kMon, 12, 0));
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_TRUE(at(kMon, 16, 0));
  EXPECT_EQ(enabled(12), 0);
  EXPECT_EQ(lines.back(), "scheduler: feed=12 -> enabled=0");
  EXPECT_FALSE(at(kSat, 10, 0));
  EXPECT_EQ(enabled(12), 0);
  EXPECT_EQ(kicks, 2);
  // Untargeted feeds are never touched.
  EXPECT_EQ(enabled(20), 0);
}

TEST_F(SchedulerTest, CategoryAcrossMidnightAndTwoWindows) {
  st->SetMeta("dns_schedules", R"([{"category":"social","start":"22:00","end":"06:00"},)"
                               R"({"category":"adult","start":"08:00","end":"12:00"},)"
                               R"({"category":"adult","start":"13:00","end":"17:00"}])");
  struct Step {
    LocalTime at;
    int64_t social, adult;
  } steps[] = {
      {{kSun, 21, 0}, 0, 0}, {{kSun, 22, 0}, 1, 0}, {{kMon, 0, 30}, 1, 0}, {{kMon, 6, 0}, 0, 0},
      {{kMon, 8, 0}, 0, 1},  {{kMon, 12, 0}, 0, 0}, {{kMon, 13, 0}, 0, 1}, {{kMon, 17, 0}, 0, 0},
  };
  for (const auto& s : steps) {
    at(s.at.weekday, s.at.hour, s.at.minute);
    EXPECT_EQ(enabled(20), s.social) << s.at.hour << ":" << s.at.minute;
    EXPECT_EQ(enabled(21), s.social) << s.at.hour << ":" << s.at.minute;
    EXPECT_EQ(enabled(30), s.adult) << s.at.hour << ":" << s.at.minute;
  }
  EXPECT_EQ(lines[0], "scheduler: cat=social -> enabled=1");
}

// Feed 20's own row covers 12:00, but its category's row does not. Both 20 and 21 end disabled
// with one kick and a single cat= line, and the next two passes find nothing to change.
TEST_F(SchedulerTest, FeedInScheduledCategoryIsWrittenOncePerPass) {
  // Feed 20's own row holds, its category's does not: the category decides, and a second
  // pass at the same time must not flip the feed again.
  st->SetMeta("dns_schedules", R"([{"feed_id":20,"start":"00:00","end":"23:59"},)"
                               R"({"category":"social","start":"08:00","end":"09:00"}])");
  st->DB().Exec("UPDATE dns_feed SET enabled=1 WHERE id IN (20,21)");
  EXPECT_TRUE(at(kMon, 12, 0));
  EXPECT_EQ(enabled(20), 0);
  EXPECT_EQ(enabled(21), 0);
  EXPECT_EQ(kicks, 1);
  EXPECT_FALSE(at(kMon, 12, 1));
  EXPECT_FALSE(at(kMon, 12, 2));
  EXPECT_EQ(kicks, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"scheduler: cat=social -> enabled=0"}));
}

// None of these lists changes anything: empty, null or blank text, a row with neither feed_id nor
// category, a list spoiled by a string feed_id, and text that does not parse. Feed 12 stays
// enabled, so a failed parse leaves feeds as they are rather than switching them off.
TEST_F(SchedulerTest, ListsThatDoNothing) {
  st->DB().Exec("UPDATE dns_feed SET enabled=1 WHERE id=12");
  for (const char* text : {"[]", "null", "", R"([{"feed_id":0,"category":"","start":"00:00","end":"23:59"}])",
                           R"([{"feed_id":"12","start":"00:00","end":"00:01"}])", "{broken"}) {
    st->SetMeta("dns_schedules", text);
    EXPECT_FALSE(at(kMon, 12, 0)) << text;
    EXPECT_EQ(enabled(12), 1) << text;
  }
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(kicks, 0);
}

// An empty window holds the target off. Evaluate returns true because feed 12 was on and is
// written to 0.
TEST_F(SchedulerTest, EqualStartAndEndKeepsTargetOff) {
  st->DB().Exec("UPDATE dns_feed SET enabled=1 WHERE id=12");
  st->SetMeta("dns_schedules", R"([{"feed_id":12,"start":"08:00","end":"08:00"}])");
  EXPECT_TRUE(at(kMon, 8, 0));
  EXPECT_EQ(enabled(12), 0);
}

}  // namespace
}  // namespace brx::workers
