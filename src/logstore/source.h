// The log store as the management API sees it: time texts read into instants, rows as
// JSON, the storage figures, and relocation with its settings hook.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "logstore/relocation.h"
#include "logstore/store.h"

namespace brx::logstore {

// The first reading that works: RFC 3339 with a zone, a date and time without zone (UTC),
// a bare date (midnight UTC); def for an empty or unreadable text.
SysTime ParseTime(std::string_view text, SysTime def);

// Rows as JSON objects, the stream's columns in order (null, integers, numbers, text).
Json RowsJSON(std::string_view stream, const std::vector<Row>& rows);

// What the log routes call. Search and Export read their time texts with ParseTime:
// from defaults to now minus 30 days, to to now plus 24 hours.
class LogAdapter {
 public:
  using Clock = std::function<SysTime()>;
  explicit LogAdapter(const Store& logs, Clock now = [] { return std::chrono::system_clock::now(); });

  // Writes the CSV to outPath and returns it.
  std::string Export(std::string_view stream, std::string_view filter, std::string_view from, std::string_view to,
                     const std::string& outPath) const;
  // The same CSV, read a piece at a time.
  std::unique_ptr<SearchReader> ReadExport(std::string_view stream, std::string_view filter, std::string_view from,
                          std::string_view to) const;
  Json Recent(std::string_view stream, std::string_view filter, int64_t limit, int64_t offset) const;
  // The rows as one JSON array, read a piece at a time.
  std::unique_ptr<SearchReader> ReadSearch(std::string_view stream, std::string_view filter, std::string_view from,
                          std::string_view to, int64_t limit) const;

 private:
  std::pair<SysTime, SysTime> window(std::string_view from, std::string_view to) const;

  const Store& logs_;
  Clock now_;
};

struct LogsInfo {
  std::string BaseDir;
  int64_t DirSize = 0;
  int64_t BytesPerDay = 0;
};
LogsInfo Info(const Store& logs);

// Relocate through the journal (the daemon's: the intent database's settings, logs_dir
// the place it commits); returns the files moved. A failed relocation throws and leaves the
// logs, and logs_dir, where they were.
size_t RelocateLogs(Store& logs, const std::string& newDir, RelocationJournal& journal);

}  // namespace brx::logstore
