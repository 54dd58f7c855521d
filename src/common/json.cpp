#include "common/json.h"

#include <cmath>
#include <cstdio>

#include "common/error.h"
#include "common/utf8.h"

namespace brx {

namespace {

// Bytes that a run of plain text may hold: printable ASCII other than the escaped ones.
constexpr bool plainByte(unsigned char c) {
  // Bytes of 0x80 and above are never plain, so every multi-byte sequence goes through DecodeRune
  // and is validated.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Most text is plain ASCII: copy it in runs, decode only what needs a look.
    size_t j = i;
    while (j < s.size() && plainByte(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
      if (i == s.size()) break;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (r < 0x20 || r == '<' || r == '>' || r == '&' || r == 0x2028 || r == 0x2029) {
          out += "\\u";
          for (int k = 3; k >= 0; --k) out += hex[(r >> (4 * k)) & 0xf];
        } else {
          // Every other rune, including those past U+FFFF, is copied as its original UTF-8 bytes.
          out.append(s, i, n);
        }
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double d) {
  // JSON has no NaN or infinity, so these become null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Integral values below 1e21 print without an exponent or fraction: 3.0 gives "3" and 1e20 gives
  // 21 digits. Larger values go through the %g loop.
  if (d == std::floor(d) && std::fabs(d) < 1e21) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", d);
    out += buf;
    return;
  }
  // Shortest text that reads back as the same value.
  char buf[64];
  // Precision rises until the text parses back to d, so 0.1 stops at one digit. Seventeen digits
  // always round-trip a double, so the loop ends with exact text.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  out += buf;
}

void Write(std::string& out, const Json& v, const std::string* indent, int depth) {
  auto newline = [&](int d) {
    // A null indent makes newline do nothing, which is the whole difference between compact and
    // indented output.
    if (!indent) return;
    out += '\n';
    for (int k = 0; k < d; ++k) out += *indent;
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: AppendFloat(out, v.get<double>()); break;
    case Json::value_t::string: AppendString(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      // Empty containers stay on one line even when indenting.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        // With an indent of two spaces, {"a":[1]} prints as five lines: "{", "  "a": [", "    1",
        // "  ]" and "}".
        out += indent ? ": " : ":";
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
    default: out += "null"; break;  // binary and discarded values never occur here
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { AppendString(out, s); }

std::string MarshalJSON(const Json& v) {
  std::string out;
  Write(out, v, nullptr, 0);
  return out;
}

std::string MarshalIndentJSON(const Json& v, const std::string& indent) {
  std::string out;
  Write(out, v, &indent, 0);
  return out;
}

Json ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // The parser's message becomes the Error text.
    throw Error(e.what());
  }
}

}  // namespace brx
