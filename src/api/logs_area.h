// The log views (recent rows, search, CSV export) over the daemon's log store, and where
// that store lives (its storage settings and relocation).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/frame.h"
#include "api/hooks.h"
#include "api/shared.h"

namespace brx::api {

class LogsArea {
 public:
  explicit LogsArea(AreaDeps& d);
  static std::vector<Route> Rows();

  static constexpr int64_t kLogSearchDefaultLimit = 500;
  static constexpr int64_t kLogSearchMaxLimit = 5000;
  // 1536 -> "1.5 KB": steps of 1024 up to TB, bytes as "0 B".
  static std::string humanBytes(int64_t n);

  void handleLogsRecent(Call& c);
  void handleLogSearch(Call& c);
  void handleLogExport(Call& c);
  void handleLogsStorageGet(Call& c);
  void handleLogsStoragePut(Call& c);

 private:
  // Where the log store lives and how fast it fills (the logs-storage reply).
  Json logsStorageState();
  // The largest retain_days of log_retention; 0 when it cannot be read.
  int64_t retainDays();

  Shared& sh_;
  store::Store& St;
  const LogsHooks hooks_;
};

}  // namespace brx::api
