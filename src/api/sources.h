// What the daemon hands the API besides plain functions: the metrics sampler, the log store
// and the pairing coordinator, each seen through the few operations the endpoints need.
#pragma once

#include <cstdint>
#include <string>

#include "common/ctx.h"
#include "common/json.h"

namespace brx::api {

class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // The current figures; never fails.
  virtual Json Dashboard(const Ctx& ctx) = 0;
  // The recent samples of a window ("1h", "24h", ...); throws brx::Error.
  virtual Json Metrics(const Ctx& ctx, const std::string& window) = 0;
};

// Rows already written as a JSON array, and how many there are: a search of thousands of
// rows goes out without a document of objects in between.
struct RowsText {
  std::string json;
  int64_t count = 0;
};

class LogSource {
 public:
  virtual ~LogSource() = default;
  // The matching rows as CSV text.
  virtual std::string Export(const std::string& stream, const std::string& filter, const std::string& from,
                             const std::string& to) = 0;
  virtual Json Recent(const std::string& stream, const std::string& filter, int64_t limit, int64_t offset) = 0;
  virtual RowsText Search(const std::string& stream, const std::string& filter, const std::string& from,
                          const std::string& to, int64_t limit) = 0;
};

class PairingService {
 public:
  virtual ~PairingService() = default;
  struct Joined {
    std::string peer;
    std::string fingerprint;
  };
  struct Window {
    std::string code;
    std::string fingerprintHint;
    std::string expires;
  };
  virtual Joined Connect(const Ctx& ctx, const std::string& host, const std::string& code) = 0;
  virtual Window OpenWindow(const Ctx& ctx) = 0;
  virtual Json Status(const Ctx& ctx) = 0;
};

}  // namespace brx::api
