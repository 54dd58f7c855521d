// The capacity guard: switching blocklist feeds on is refused when the estimated compiled
// size would pass the ceiling the box's RAM allows, before anything is written.
#include "api/capacity_guard.h"

#include <utility>

#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "api/server.h"
#include "api/shared.h"
#include "capacity/capacity.h"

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

std::string Shared::capacityGuard(const std::vector<int64_t>& feedIDs) {
  if (feedIDs.empty()) return "";
  const int64_t ramMB = gate_.RAMProbe ? gate_.RAMProbe() : capacity::RAMMB();
  const int64_t ceiling = capacity::SafeCeiling(ramMB);
  int64_t loaded = 0;
  {
    const std::string v = getMeta("dns_active_domains", "0");
    try {
      size_t used = 0;
      loaded = std::stoll(v, &used);
      if (used != v.size()) loaded = 0;
    } catch (const std::exception&) {
      loaded = 0;
    }
  }
  int64_t sum = 0;
  for (int64_t id : feedIDs) {
    std::optional<store::SqlRow> row;
    try {
      row = St.DB().QueryRow("SELECT COALESCE(enabled,0),COALESCE(rule_count,0) FROM dns_feed WHERE id=?", {id});
    } catch (const std::exception&) {
      continue;
    }
    if (!row) continue;
    try {
      if (store::AsInt((*row)[0]) == 1) continue;  // already counted in loaded
      const int64_t rules = store::AsInt((*row)[1]);
      sum += rules > 0 ? rules : kUnknownFeedRules;
    } catch (const std::exception&) {
    }
  }
  const int64_t need = loaded + static_cast<int64_t>(static_cast<double>(sum) * kFeedOverlap);
  if (need <= ceiling) return "";
  return fmt::format(
      "This selection needs ~{} domains / ~{} MB, but this box safely holds ~{} domains ({} MB RAM). Disable some "
      "feeds, or run it on a box with more RAM.",
      commafy(need), capacity::MemMBForDomains(need), commafy(ceiling), ramMB);
}

std::vector<int64_t> Shared::feedIDsInCategories(const std::vector<std::string>& categories) {
  std::vector<int64_t> out;
  if (categories.empty()) return out;
  std::string sql = "SELECT id FROM dns_feed WHERE COALESCE(is_catalog,0)=1 AND enabled=0 AND category IN (";
  store::SqlArgs args;
  for (size_t i = 0; i < categories.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(categories[i]);
  }
  sql += ")";
  try {
    for (const auto& row : St.DB().Query(sql, args)) {
      try {
        out.push_back(store::AsInt(row[0]));
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

}  // namespace brx::api
