// The capacity guard: switching blocklist feeds on is refused when the estimated compiled
// size would pass the ceiling the box's RAM allows, before anything is written.
#include "api/capacity_guard.h"

#include <utility>

#include <fmt/format.h>

#include "capacity/capacity.h"
#include "common/number.h"
#include "store/feeds.h"

namespace brx::api {

std::string commafy(int64_t n) {
  // Digits of the magnitude, computed unsigned so the lowest 64-bit number has one too.
  const bool neg = n < 0;
  uint64_t m = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(m), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}

std::string CapacityRefusal(store::Store& st, int64_t ramMB, std::string_view loadedDomains,
                            const std::vector<int64_t>& feedIDs) {
  if (feedIDs.empty()) return "";
  const int64_t ceiling = capacity::SafeCeiling(ramMB);
  int64_t loaded = 0;
  {
    loaded = ParseNumber<int64_t>(loadedDomains).value_or(0);
  }
  int64_t sum = 0;
  for (int64_t id : feedIDs) {
    std::optional<store::DNSFeed> feed;
    try {
      feed = store::FeedEnabledAndRules(st, id);
    } catch (const std::exception&) {
      continue;
    }
    if (!feed || feed->Enabled == 1) continue;  // an enabled feed is already counted in loaded
    sum += feed->RuleCount > 0 ? feed->RuleCount : kUnknownFeedRules;
  }
  const int64_t need = loaded + static_cast<int64_t>(static_cast<double>(sum) * kFeedOverlap);
  if (need <= ceiling) return "";
  return fmt::format(
      "This selection needs ~{} domains / ~{} MB, but this box safely holds ~{} domains ({} MB RAM). Disable some "
      "feeds, or run it on a box with more RAM.",
      commafy(need), capacity::MemMBForDomains(need), commafy(ceiling), ramMB);
}

}  // namespace brx::api
