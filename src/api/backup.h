// The backup file of the whole configuration: its wire form, and the checks an uploaded one
// passes before anything of it is written (shape, schema version, every row through the
// table engine's own validation, the GeoIP prefixes it carries).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/reasons.h"
#include "common/json.h"
#include "store/intent.h"
#include "store/store.h"

namespace brx::api {

using GeoipCache = std::map<std::string, std::vector<std::string>>;

// A row id from a URL path: decimal digits only, no sign, no blanks; nothing otherwise.
std::optional<int64_t> ParseRowID(std::string_view text);

// The download: exported_utc, geoip_cidr_cache (null when it could not be read), intent,
// schema_version and settings (the operator settings, store/meta.h), in that order.
// The rows the intent cannot hold go in "unreadable_rows" ({table: [[values...]]}), only
// when there are any.
Json BackupObject(const std::string& exportedUTC, const std::optional<GeoipCache>& cache, const Json& intent,
                  const std::string& schemaVersion, const store::OperatorSettings& settings,
                  const store::UnreadRows& unread = {});

// An uploaded backup that passed every check.
struct BackupFile {
  std::string schemaVersion;  // "" when the file has none
  std::string intentJSON;     // the intent member's text
  store::Intent intent;
  GeoipCache geoipCache;  // empty when the file has none (null or missing): the cache stays
  // The operator settings; nullopt when the file has none (an older file): the box's stay.
  std::optional<store::OperatorSettings> settings;
  // Rows of the box that the intent could not hold (a value that cannot be read), kept as
  // stored so the import keeps them too.
  store::UnreadRows unread;
};

// Reads and checks an upload against the box's schema version. Throws brx::Error of kind
// BadInput: "bad backup file" for what cannot be read, "bad backup file: <why>" for a part
// that does not fit, the version message for a file from a newer schema.
BackupFile ParseBackup(std::string_view body, int64_t boxSchemaVersion, const std::string& boxSchemaText);

// Why a restore of after over before is applied: risky (with a commit-confirm window) when
// it changes a table whose own changes are. It owns the text its reason points into.
struct ImportReason {
  std::string text;
  bool risky = false;
  int64_t window = -1;  // the box's commit-confirm minutes before the import
  ApplyReason Reason() const {
    return {text, static_cast<uint8_t>(risky ? static_cast<uint8_t>(Effect::Risky) : 0), window};
  }
};
ImportReason ImportReasonOf(const store::Intent& before, const store::Intent& after);

}  // namespace brx::api
