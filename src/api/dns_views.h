// The pure pieces of the DNS endpoints: query parameters, AdGuard Home's top lists and
// query log in the console's shapes, CSV cells, and the forms of an imported rule line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace brx::dnsset {
class Set;
}
namespace brx::workers {
class FeedIndex;
}

namespace brx::api {

// A decimal integer clamped into lo..hi; def for anything else.
int64_t clampAtoi(std::string_view text, int64_t def, int64_t lo, int64_t hi);

// [{"a": 3}, {"b": 5}] -> [{"name":"b","count":5}, {"name":"a","count":3}].
Json kvList(const Json& list);

// An always-quoted CSV cell with the spreadsheet formula guard.
std::string csvCell(std::string_view text);

struct LogFilter {
  std::string client, verdict, domain;  // empty: no filter
};
// AdGuard Home's query-log document as rows, at most limit; set and index may be null.
Json transformQueryLog(const Json& doc, const LogFilter& f, size_t limit, const dnsset::Set* set,
                       const workers::FeedIndex* index);

// The pattern an imported line stands for, or "" for a blank or comment line.
std::string normalizeRulePattern(std::string_view line, std::string_view matchType);
// The domain a rule's hits are counted under; "" for a regex.
std::string ruleBaseDomain(std::string_view pattern, std::string_view matchType);

}  // namespace brx::api
