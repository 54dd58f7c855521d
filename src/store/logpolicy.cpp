/*
 * Reads the log_retention table: all rows, the traffic stream's cap, the longest retention, and a
 * map of each stream to its cap.
 */
#include "store/logpolicy.h"

namespace brx::store {

std::vector<LogRetention> RetentionRows(Store& st) {
  std::vector<LogRetention> out;
  auto db = st.DB();
  for (const auto& r : db.Query("SELECT stream,retain_days,size_cap_mb FROM log_retention"))
    out.push_back({AsText(r[0]), AsInt(r[1]), AsInt(r[2])});
  return out;
}

int64_t TrafficSizeCapMB(Store& st) {
  auto db = st.DB();
  auto row = db.QueryRow("SELECT size_cap_mb FROM log_retention WHERE stream='traffic'");
  return row ? AsInt((*row)[0]) : 0;
}

int64_t LongestRetainDays(Store& st) {
  auto row = st.DB().QueryRow("SELECT MAX(retain_days) FROM log_retention");
  // An aggregate always yields one row, so for an empty table the result rests on what AsInt makes
  // of the NULL.
  return row ? AsInt((*row)[0]) : 0;
}

std::map<std::string, int64_t> SizeCapsByStream(Store& st) {
  std::map<std::string, int64_t> caps;
  std::vector<SqlRow> rows;
  {
    auto db = st.DB();
    rows = db.Query("SELECT stream,size_cap_mb FROM log_retention");
  }
  for (const auto& row : rows) {
    // A row that AsText or AsInt rejects is skipped without failing the rest; a repeated stream
    // keeps its last cap.
    try {
      if (row.size() == 2) caps[AsText(row[0])] = AsInt(row[1]);
    } catch (const std::exception&) {
      // a row that does not read as a stream and a number takes no part
    }
  }
  return caps;
}

}  // namespace brx::store
