// The DNS schedule worker: switches blocklist feeds on and off by time of day and weekday
// from the schedule list stored under "dns_schedules", writing dns_feed.enabled directly
// (no apply: feeds reach filtering through the blocklist compile), and asks for a rebuild
// only when a pass changed a feed. The database is its only state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/log.h"
#include "common/part.h"
#include "store/store.h"

namespace brx::workers {

inline constexpr std::chrono::seconds kSchedulerPeriod{30};

// One stored schedule row. feed_id >= 1 targets that feed, otherwise category does; a row
// with neither is ignored.
struct ScheduleRow {
  int64_t feed_id = 0;
  std::string category;
  std::vector<int64_t> days;  // 0 = Sunday .. 6 = Saturday; empty: every day
  std::string start, end;     // "HH:MM", local time; end excluded, end < start wraps
};

// The box's local time as far as schedules care.
struct LocalTime {
  int weekday = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
};
LocalTime LocalNow();

// "H:M" as minutes after midnight: exactly one colon, both sides decimal after trimming;
// no range check ("8:5" is 485).
std::optional<int64_t> parseHM(std::string_view text);

// Whether row's window holds at now. The weekday is always the current one, also after
// midnight in a wrapping window.
bool inWindow(const LocalTime& now, const ScheduleRow& row);

// The stored list; nothing when it is not a JSON array of rows of the right member types
// (such a list is ignored whole). "null" gives an empty list.
std::optional<std::vector<ScheduleRow>> ParseSchedules(std::string_view text);

class Scheduler {
 public:
  // rebuild runs once after a pass that changed at least one feed (the feed worker's kick).
  Scheduler(store::Store& st, LogFn log, std::function<void()> rebuild,
            std::function<LocalTime()> now = LocalNow);

  // One evaluation; true when it changed a feed. Store errors are left for the next pass.
  bool Evaluate(const Ctx& ctx);

 private:
  // Runs one guarded update; true when it changed rows, false also when it failed.
  bool update(const std::function<bool(store::Store&)>& write);

  store::Store& st_;
  LogFn log_;
  std::function<void()> rebuild_;
  std::function<LocalTime()> now_;
};

// The scheduler's part "scheduler" (tagged so): an Evaluate every kSchedulerPeriod from the
// start, and on a kick; rebuild is asked for when a feed changed.
LoopSpec SchedulerPart(store::Store& st, LogFn log, std::function<void()> rebuild);

}  // namespace brx::workers
