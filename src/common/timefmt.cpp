/*
 * Formats system-clock times as UTC RFC 3339 texts and parses them back. Formatting splits a time
 * into whole seconds, broken into fields by gmtime_r, and a sub-second remainder. Parsing reads
 * fixed-position fields through Digits, then an optional fraction and a zone, and rebuilds the
 * time.
 */
#include "common/timefmt.h"

#include <cstdio>
#include <ctime>

namespace brx {

namespace {

std::string FormatWith(SysTime t, bool micro) {
  using namespace std::chrono;
  // floor, not a cast, keeps the remainder non-negative before the epoch: -0.25 s gives secs of -1
  // s and 750000 µs.
  auto secs = floor<seconds>(t);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[128];
  if (micro) {
    auto us = duration_cast<microseconds>(t - secs).count();
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

// Reads exactly n decimal digits starting at pos into out; returns false, with out untouched, when
// the text is too short or any byte is not a digit.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatRFC3339(SysTime t) { return FormatWith(t, false); }
std::string FormatRFC3339Micro(SysTime t) { return FormatWith(t, true); }

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec))
    return std::nullopt;
  // Only ranges are checked here; whether the day fits its month is checked after the zone. A leap
  // second of 60 is refused.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Each digit is worth a tenth of the one before, so ".5" gives 500000000 ns; digits past the
    // ninth add nothing but are still consumed.
    int64_t scale = 100000000, ns = 0;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    frac = nanoseconds(ns);
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return std::nullopt;
    // The offset is in seconds east of UTC and is subtracted below, so "10:00:00+02:00" becomes
    // 08:00:00Z.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto days = sys_days(year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)});
  if (!(year{Y} / month{static_cast<unsigned>(M)} / day{static_cast<unsigned>(D)}).ok()) return std::nullopt;
  // In whole seconds first: a year the clock's nanoseconds cannot hold is no time to it.
  const seconds since = days.time_since_epoch() + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  // These limits sit one second inside the clock's own, so adding a fraction of under a second
  // cannot overflow.
  constexpr seconds kLast = duration_cast<seconds>(SysTime::duration::max()) - seconds(1);
  constexpr seconds kFirst = duration_cast<seconds>(SysTime::duration::min()) + seconds(1);
  if (since > kLast || since < kFirst) return std::nullopt;
  return SysTime(duration_cast<SysTime::duration>(since)) + duration_cast<SysTime::duration>(frac);
}

}  // namespace brx
