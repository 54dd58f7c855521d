// The blocklist capacity guard's figures and text helpers.
#pragma once

#include <cstdint>
#include <string>

namespace brx::api {

// Share of a feed's rules expected to be new once the compile has removed duplicates.
inline constexpr double kFeedOverlap = 0.8;
// Rules counted for a feed that was never downloaded.
inline constexpr int64_t kUnknownFeedRules = 150000;

// 1234567 as "1,234,567"; a negative number keeps its "-" in front.
std::string commafy(int64_t n);

}  // namespace brx::api
