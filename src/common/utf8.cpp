/*
 * Decodes one UTF-8 rune at a time and encodes runes back. ValidUTF8 walks a text with DecodeRune,
 * copies valid sequences unchanged and writes U+FFFD for each byte DecodeRune rejects.
 */
#include "common/utf8.h"

namespace brx {

std::pair<uint32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  // Lead bytes start at 0xc2 because 0xc0 and 0xc1 could only encode values below 0x80.
  if (c0 >= 0xc2 && c0 <= 0xdf) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<uint32_t>((c0 & 0x1f) << 6 | (b(1) & 0x3f)), 2};
  }
  if (c0 >= 0xe0 && c0 <= 0xef) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    uint32_t r = (c0 & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
    // Overlong forms and UTF-16 surrogates are refused; "\xe2\x82\xac" decodes to 0x20ac with
    // length 3.
    if (r < 0x800 || (r >= 0xd800 && r <= 0xdfff)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xf0 && c0 <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    uint32_t r = (c0 & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    // A 0xf4 lead can still give a value above 0x10ffff, so the value is checked.
    if (r < 0x10000 || r > 0x10ffff) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // A real U+FFFD in the input decodes with length 3 and is copied as is; only rejected bytes,
    // always of length 1, are replaced, one per byte.
    if (r == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace brx
