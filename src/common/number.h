// Whole-string number parsing: the one place that turns text into a number, so every reader
// refuses the same things (blanks, a trailing word, an overflow).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace brx {

// The number that is the whole of s, in decimal (integers) or the usual float forms; nothing
// for an empty text, white space, a trailing character or a value outside T. A leading "+"
// is taken only when allowPlus is set.
template <class T>
std::optional<T> ParseNumber(std::string_view s, bool allowPlus = false) {
  if (allowPlus && !s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T n{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// An id as a path or a query names it: digits only (no sign, no blank), at most 18 of them,
// so it always fits an int64_t.
inline std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return ParseNumber<int64_t>(s);
}

}  // namespace brx
