// Small text helpers shared by the pass's steps.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace brx::apply {

// Strips ASCII whitespace from both ends, so " a b\n" gives "a b"; empty or all-whitespace input
// gives "".
inline std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Each char passes through unsigned char, so bytes above 127 reach tolower as non-negative values.
inline std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace brx::apply
