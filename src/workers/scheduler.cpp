/*
 * Decides each blocklist feed's and category's on/off state from the stored schedule list and
 * writes it to the store. Evaluate reads the "dns_schedules" meta text and parses it with
 * ParseSchedules, which uses readRow for each row. It folds each row's inWindow answer into one
 * state per feed id and one per category, where any open window wins. It then writes feeds before
 * categories through update, which swallows store exceptions, and skips a feed whose own category
 * is also scheduled. The rebuild callback runs once at the end of a pass that changed something;
 * SchedulerPart wraps one Scheduler in a fixed-period, kickable loop.
 */
#include "workers/scheduler.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "common/json.h"
#include "common/number.h"
#include "store/feeds.h"
#include "common/strings.h"

namespace brx::workers {

// time(nullptr) followed by localtime_r gives the wall clock in the box's zone; tm_wday already
// counts from 0 = Sunday, matching ScheduleRow::days.
LocalTime LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return LocalTime{tm.tm_wday, tm.tm_hour, tm.tm_min};
}

namespace {

std::optional<int64_t> decimal(std::string_view s) {
  return ParseNumber<int64_t>(TrimSpace(s), true);
}

// A member of the wrong type spoils the whole list; null reads as absent.
bool readRow(const Json& j, ScheduleRow& out) {
  if (!j.is_object()) return false;
  // Unknown keys are passed over, so extra members never reject a row; days is appended to, so
  // callers hand in a fresh ScheduleRow.
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "feed_id") {
      if (!v.is_number_integer()) return false;
      out.feed_id = v.get<int64_t>();
    } else if (key == "category" || key == "start" || key == "end") {
      if (!v.is_string()) return false;
      (key == "category" ? out.category : key == "start" ? out.start : out.end) = v.get<std::string>();
    } else if (key == "days") {
      if (!v.is_array()) return false;
      for (const auto& d : v) {
        if (!d.is_number_integer()) return false;
        out.days.push_back(d.get<int64_t>());
      }
    }
  }
  return true;
}

}  // namespace

// Only the first colon splits, so "8:05:00" leaves "05:00" on the right, which decimal cannot
// read, and the whole text fails.
std::optional<int64_t> parseHM(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = decimal(text.substr(0, colon));
  auto m = decimal(text.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  // With no range check, "25:99" gives 25*60+99 = 1599, a value the current minute count (at most
  // 1439) never reaches.
  return *h * 60 + *m;
}

bool inWindow(const LocalTime& now, const ScheduleRow& row) {
  if (!row.days.empty()) {
    bool today = false;
    // Any listed day equal to today's weekday opens the row; repeated days do no harm.
    for (auto d : row.days) today = today || d == now.weekday;
    if (!today) return false;
  }
  auto start = parseHM(row.start), end = parseHM(row.end);
  if (!start || !end) return false;
  const int64_t cur = int64_t{now.hour} * 60 + now.minute;
  // Wrapping window, e.g. 22:00-06:00: start 1320, end 360; at 23:30 cur is 1410 >= 1320, at 05:00
  // cur is 300 < 360, and at 12:00 neither holds. The early-morning half is matched against
  // today's weekday, not the day the window began.
  if (*end < *start) return cur >= *start || cur < *end;
  // Equal start and end make an empty window that is never on, since end < start is false.
  return *start <= cur && cur < *end;
}

std::optional<std::vector<ScheduleRow>> ParseSchedules(std::string_view text) {
  Json j;
  try {
    j = ParseJSON(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<ScheduleRow> rows;
  if (j.is_null()) return rows;
  if (!j.is_array()) return std::nullopt;
  for (const auto& item : j) {
    ScheduleRow r;
    // One unreadable row rejects the whole list, so Evaluate then switches nothing at all.
    if (!readRow(item, r)) return std::nullopt;
    rows.push_back(std::move(r));
  }
  return rows;
}

Scheduler::Scheduler(store::Store& st, LogFn log, std::function<void()> rebuild, std::function<LocalTime()> now)
    : st_(st), log_(std::move(log)), rebuild_(std::move(rebuild)), now_(std::move(now)) {}

bool Scheduler::update(const std::function<bool(store::Store&)>& write) {
  try {
    return write(st_);
  } catch (const std::exception&) {
    return false;  // the next pass tries again
  }
}

bool Scheduler::Evaluate(const Ctx& ctx) {
  std::optional<std::string> text;
  try {
    text = st_.GetMeta("dns_schedules");
  } catch (const std::exception&) {
    return false;
  }
  // A missing, blank or unreadable setting leaves every feed as it is; nothing is switched off
  // merely because no schedule exists.
  if (!text || TrimSpace(*text).empty()) return false;
  auto rows = ParseSchedules(*text);
  if (!rows || rows->empty()) return false;

  const LocalTime now = now_();
  std::map<int64_t, int64_t> feeds;
  std::map<std::string, int64_t> categories;
  for (const auto& r : *rows) {
    const int64_t on = inWindow(now, r) ? 1 : 0;
    // operator[] inserts 0 first and max keeps 1 once any row for that key is open; e.g. two rows
    // for feed 3, one open and one closed, give 1. A row with feed_id >= 1 never counts toward its
    // category even when it names one.
    if (r.feed_id >= 1) feeds[r.feed_id] = std::max(feeds[r.feed_id], on);
    else if (!r.category.empty()) categories[r.category] = std::max(categories[r.category], on);
  }

  bool changed = false;
  for (const auto& [id, on] : feeds) {
    // Cancelling returns without calling rebuild_, even for feeds already written in this pass.
    if (ctx.Done()) return changed;
    // A feed in a scheduled category takes the category's state; writing its own state
    // first would flip it twice on every pass.
    std::string category;
    try {
      // A feed without a category reads as "", and empty categories are never put in the map, so
      // such a feed is always written here.
      category = store::FeedCategory(st_, id).value_or("");
    } catch (const std::exception&) {
      // A failed lookup skips only this feed, for this pass.
      continue;
    }
    if (categories.count(category)) continue;
    // SwitchFeed's result, true when it changed rows, decides whether the switch is logged and
    // counted as a change.
    if (update([id = id, on = on](store::Store& st) { return store::SwitchFeed(st, id, on); })) {
      log_(fmt::format("scheduler: feed={} -> enabled={}", id, on));
      changed = true;
    }
  }
  for (const auto& [cat, on] : categories) {
    if (ctx.Done()) return changed;
    // cat is captured by reference; update calls the lambda before returning, while the map entry
    // still exists.
    if (update([&cat = cat, on = on](store::Store& st) { return store::SwitchFeedCategory(st, cat, on); })) {
      log_(fmt::format("scheduler: cat={} -> enabled={}", cat, on));
      changed = true;
    }
  }
  // One rebuild per pass, however many feeds or categories changed; an empty rebuild_ is allowed.
  if (changed && rebuild_) rebuild_();
  return changed;
}

LoopSpec SchedulerPart(store::Store& st, LogFn log, std::function<void()> rebuild) {
  // The Scheduler is shared into the pass lambda, so it lives as long as the loop's copy;
  // Evaluate's result is dropped because the rebuild already happened inside it.
  auto scheduler = std::make_shared<Scheduler>(st, std::move(log), std::move(rebuild));
  return LoopSpec{.name = "scheduler",
                  .tag = "scheduler",
                  .period = kSchedulerPeriod,
                  .timing = Loop::Timing::Fixed,
                  .kickable = true,
                  .pass = [scheduler](const Ctx& c, const LogFn&) { scheduler->Evaluate(c); }};
}

}  // namespace brx::workers
