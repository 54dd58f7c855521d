// The blocklist capacity guard: its figures, and the refusal of a selection of feeds whose
// estimated compiled size would pass the ceiling the box's RAM allows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brx::api {

// Share of a feed's rules expected to be new once the compile has removed duplicates.
inline constexpr double kFeedOverlap = 0.8;
// Rules counted for a feed that was never downloaded.
inline constexpr int64_t kUnknownFeedRules = 150000;

// 1234567 as "1,234,567"; a negative number keeps its "-" in front.
std::string commafy(int64_t n);

// "" when switching the feeds on stays within what a box of ramMB holds, with loadedDomains
// (the stored count, as text) already compiled; else the refusal's text.
std::string CapacityRefusal(store::Store& st, int64_t ramMB, std::string_view loadedDomains,
                            const std::vector<int64_t>& feedIDs);

}  // namespace brx::api
