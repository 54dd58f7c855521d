// What the daemon hands the API besides plain functions: the metrics sampler, the log store
// and the pairing coordinator, each seen through the few operations the endpoints need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Rows written out a piece at a time (a search of thousands of rows, an export of a whole
// day), so a reply never holds more than the piece being sent. One thread at a time.
class RowsReader {
 public:
  virtual ~RowsReader() = default;
  // Appends the next rows while out is shorter than upTo; false once the rows have ended.
  // Throws brx::Error.
  virtual bool Next(std::string& out, size_t upTo) = 0;
  // The rows written so far.
  virtual int64_t Count() const = 0;
};

class LogSource {
 public:
  virtual ~LogSource() = default;
  // The matching rows as CSV text: the header line, then one record per row.
  virtual std::unique_ptr<RowsReader> Export(const std::string& stream, const std::string& filter,
                                             const std::string& from, const std::string& to) = 0;
  virtual Json Recent(const std::string& stream, const std::string& filter, int64_t limit, int64_t offset) = 0;
  // The matching rows as one JSON array of row objects.
  virtual std::unique_ptr<RowsReader> Search(const std::string& stream, const std::string& filter,
                                             const std::string& from, const std::string& to, int64_t limit) = 0;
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
