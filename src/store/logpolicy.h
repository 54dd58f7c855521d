// Log policy: how long each log stream is kept and how large it may grow (log_retention).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/store.h"

namespace brx::store {

// Every stream's row.
std::vector<LogRetention> RetentionRows(Store& st);
// size_cap_mb of the 'traffic' row; 0 when the row is missing.
int64_t TrafficSizeCapMB(Store& st);
// The longest retain_days of any stream; 0 when there is none.
int64_t LongestRetainDays(Store& st);
// stream -> size_cap_mb; a row that does not read as a stream and a number is left out.
std::map<std::string, int64_t> SizeCapsByStream(Store& st);

}  // namespace brx::store
