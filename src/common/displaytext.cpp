/*
 * Renders text and durations for operators. Quote walks the input one UTF-8 rune at a time,
 * keeping printable runes and writing controls, invisible format characters and undecodable bytes
 * as backslash escapes. FormatDuration picks its unit from the size of the value and trims
 * trailing zeros with AppendFraction.
 */
#include "common/displaytext.h"

#include <cstdint>

#include "common/utf8.h"

namespace brx {

namespace {

const char kHex[] = "0123456789abcdef";

// Writes exactly digits hex digits, most significant first, so 7 with two digits gives x07 after
// the backslash.
void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xf];
}

bool IsPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;  // C1 controls
  if (r == 0xad) return false;              // soft hyphen (format character)
  if (r == 0x2028 || r == 0x2029) return false;
  if (r >= 0x200b && r <= 0x200f) return false;
  if (r >= 0x202a && r <= 0x202e) return false;
  if (r >= 0x2060 && r <= 0x206f) return false;
  if (r == 0xfeff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  // Catches every code point whose low 16 bits are fffe or ffff, in any plane, such as 0x1fffe.
  if ((r & 0xfffe) == 0xfffe) return false;  // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A rune error over one byte escapes that raw byte and advances by one, so an invalid byte
    // never reaches the output unescaped.
    if (r == kRuneError && n == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (IsPrintableRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          AppendHexEscape(out, 'U', r, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
void AppendFraction(std::string& buf, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    // Digits come lowest first, and zeros are dropped until the first nonzero one, which trims
    // trailing zeros: v 1500 with prec 3 gives digits 0, 0, 5, so frac is "5", the whole part is
    // 1, and the text is "1.5".
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  buf += std::to_string(v);
  if (print) {
    buf += '.';
    buf += frac;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating through n + 1 avoids overflow for the most negative int64, whose magnitude does not
  // fit in int64.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "\xc2\xb5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    std::string s;
    // Seconds under a minute and the nanoseconds form one nine-digit fraction: 299.5 s gives
    // 59500000000, written "59.5", and mins 4 then makes "4m59.5s".
    AppendFraction(s, secs % 60 * 1000000000ULL + nanos, 9);
    uint64_t mins = secs / 60;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      // Hours are not split further, so 72 hours stays "72h", and the minutes show even when zero
      // ("72h0m").
      out = (hours > 0 ? std::to_string(hours) + "h" : std::string()) + std::to_string(mins % 60) + "m";
    }
    out += s + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace brx
