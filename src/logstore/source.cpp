/*
 * Adapts the log store to the management API. Time texts become instants through ParseTime, and
 * rows become JSON objects keyed by the stream's column names. Each LogAdapter read or export
 * first turns its from/to texts into a window measured from its own clock, then hands that window
 * to the Store. Info and RelocateLogs pass straight through to the Store.
 */
#include "logstore/source.h"

#include "common/timefmt.h"

namespace brx::logstore {

SysTime ParseTime(std::string_view text, SysTime def) {
  if (text.empty()) return def;
  if (auto t = ParseRFC3339(text)) return *t;
  const std::string s(text);
  // Without a zone ("2026-03-01T08:00:00"): UTC. A text that already ends in a zone failed
  // above and must not be read again with another one appended.
  if (s.size() == 19)
    if (auto t = ParseRFC3339(s + "Z")) return *t;
  // A bare date of ten characters is read as midnight UTC. A text of any other length that failed
  // the zoned reading yields def.
  if (s.size() == 10)
    if (auto t = ParseRFC3339(s + "T00:00:00Z")) return *t;
  return def;
}

Json RowsJSON(std::string_view stream, const std::vector<Row>& rows) {
  const auto& cols = Columns(stream);
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    // The loop stops at the shorter of the column list and the row, so a short row gives an object
    // with fewer members rather than a read past its end.
    for (size_t i = 0; i < cols.size() && i < r.size(); ++i) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>)
              o[cols[i]] = nullptr;
            else
              o[cols[i]] = v;
          },
          r[i]);
    }
    out.push_back(std::move(o));
  }
  return out;
}

LogAdapter::LogAdapter(const Store& logs, Clock now) : logs_(logs), now_(std::move(now)) {}

std::pair<SysTime, SysTime> LogAdapter::window(std::string_view from, std::string_view to) const {
  const SysTime now = now_();
  // The window is 720 hours back and 24 hours ahead of the clock's now. Rows stamped a little
  // ahead of the clock still fall inside the default window.
  return {ParseTime(from, now - std::chrono::hours(24 * 30)), ParseTime(to, now + std::chrono::hours(24))};
}

std::string LogAdapter::Export(std::string_view stream, std::string_view filter, std::string_view from,
                               std::string_view to, const std::string& outPath) const {
  auto [f, t] = window(from, to);
  return logs_.Export(stream, filter, f, t, outPath);
}

std::unique_ptr<SearchReader> LogAdapter::ReadExport(std::string_view stream, std::string_view filter, std::string_view from,
                                    std::string_view to) const {
  auto [f, t] = window(from, to);
  // An export passes kSearchMaxRows as its limit, so it holds no more rows than the largest
  // allowed search.
  return logs_.ReadSearch(stream, filter, f, t, kSearchMaxRows);
}

Json LogAdapter::Recent(std::string_view stream, std::string_view filter, int64_t limit, int64_t offset) const {
  return RowsJSON(stream, logs_.Recent(stream, filter, limit, offset));
}

std::unique_ptr<SearchReader> LogAdapter::ReadSearch(std::string_view stream, std::string_view filter, std::string_view from,
                                    std::string_view to, int64_t limit) const {
  auto [f, t] = window(from, to);
  return logs_.ReadSearch(stream, filter, f, t, limit);
}

LogsInfo Info(const Store& logs) { return LogsInfo{logs.BaseDir(), logs.DirSize(), logs.BytesPerDay()}; }

size_t RelocateLogs(Store& logs, const std::string& newDir, RelocationJournal& journal) {
  return logs.Relocate(newDir, &journal);
}

}  // namespace brx::logstore
