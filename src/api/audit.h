// The audit trail's rows: secrets masked in a detail, a typed user name made fit to store,
// and the row itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "store/audit.h"

namespace brx::api {

// A typed user name fit for the audit trail: no control characters, at most 64 bytes.
std::string CleanAuditName(std::string_view name);
// The row of an action: the detail masked and its members sorted ("null" for a null
// detail), stamped now. Nothing when the detail cannot be written.
std::optional<store::AuditEntry> AuditEntryOf(const std::string& who, const std::string& action, const std::string& ip,
                                              const Json& detail);

}  // namespace brx::api
