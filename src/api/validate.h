// Row validation of the table engine: the required members of a new row, each member
// parsed by its column (its datatype, choices and ranges; store/datatype.h), the checks of
// particular tables that need more than one member, and the operator sentence for a database
// or apply error. Validation reads the body only; it never touches the database, except
// checkPortForward, which needs the rows a forward is checked against.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "store/datatype.h"

namespace brx::store {
class SqlRunner;
}

namespace brx::api {

using store::TextForm;

// "A required field is missing: wan_port" for the first required column (in the table's
// order) that a new row leaves out, null or blank; nothing when it has them all.
std::optional<std::string> checkRequired(std::string_view table, const Json& body);

// The first problem with the body's members, as one operator sentence; nothing when every
// check passes: the first member (in the body's order) its column refuses, then the
// "action" override member, then the table's own check. Used by create, update, single-row
// put and the backup's restore check.
std::optional<std::string> validateRow(std::string_view table, const Json& body);
// validateRow after the members' own parse: the "action" override member and the table's
// own check, for a body whose members were parsed already (ParseRow).
std::optional<std::string> checkRowRules(std::string_view table, const Json& body);

// The checks of particular tables, which their resource rows name (dns_rule: the pattern
// of its match type; integration_config: an absolute export path outside the system
// directories; bandwidth_limit: at least one cap).
std::optional<std::string> checkRuleRow(const Json& body);
std::optional<std::string> checkExportRow(const Json& body);
std::optional<std::string> checkBandwidthRow(const Json& body);

// The refusals of a port forward the body alone cannot show, checked on the row as it
// would be stored (for an update, the stored row with the body's members over it; selfID
// 0 for a new row): external and internal port ranges of different sizes, an internal host
// that is one of the box's own addresses, and, for an enabled forward, an overlap with an
// enabled forward of the same WAN address and protocol (the later one would never get any
// traffic). An update that neither changes the forward's addresses, protocol or ports nor
// enables it is not checked, so an old row can always be switched off. Reads db; the
// operator sentence, or nothing.
std::optional<std::string> checkPortForward(store::SqlRunner& db, const Json& body, int64_t selfID);

// "" when pattern is a usable DNS rule of that match type ("exact", "wildcard", "regex",
// "adblock"), else the reason. Shared with the bulk rule import.
std::string validateRulePattern(std::string_view pattern, std::string_view matchType);

// The operator sentence for an error of a database write or an apply. Of the schema's
// constraints only a duplicate (UNIQUE) and a missing linked row (FOREIGN KEY) are told as
// such; any other is kValueNotTaken, its text logged.
std::string humanizeErr(std::string_view err);
std::string humanizeErr(const std::exception& e);

extern const char* const kValueNotTaken;

// True when the error is the ruleset check refusing the rendered ruleset (told by the
// error's type, never by its text: a path or a system error may well mention nft).
bool IsRulesetRefusal(const std::exception& e);
// The sentence for that refusal, before what the undo managed.
extern const char* const kRulesetRefusedText;

}  // namespace brx::api
