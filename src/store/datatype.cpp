// The parsers of the column datatypes and the rules every column shares (type, blanks,
// choices, ranges). Each parser gives the cleaned text or its sentence.
#include "store/datatype.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/displaytext.h"
#include "common/encoding.h"
#include "common/netaddr.h"
#include "common/number.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "store/tables.h"

namespace brx::store {

namespace {

constexpr std::string_view kIPv6Sentence = "{} is an IPv6 address; this box's firewall takes IPv4 here";

// A sentence template filled in: "{}" is the value quoted, "{name}" the member's name.
std::string sentenceFor(std::string_view sentence, std::string_view name, std::string_view value) {
  std::string out;
  for (size_t i = 0; i < sentence.size(); ++i) {
    if (sentence.substr(i, 6) == "{name}") {
      out += name;
      i += 5;
    } else if (sentence.substr(i, 2) == "{}") {
      out += Quote(value);
      i += 1;
    } else {
      out += sentence[i];
    }
  }
  return out;
}

ParsedValue refusedBy(std::string s) { return {nullptr, std::move(s)}; }

// Control characters in the C0 and C1 ranges, DEL, and the Unicode line and paragraph
// separators that YAML and some log viewers read as line breaks.
bool hasControlRunes(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029) return true;
    i += n ? n : 1;
  }
  return false;
}

bool isIPAddress(std::string_view s) { return net::ParseIPv4(s) || net::ParseIPv6(s); }
bool isCIDR(std::string_view s) {
  if (s.find('/') == std::string_view::npos) return false;
  return net::ParsePrefix4(s) || net::IsIPv6AddrOrPrefix(s);
}

// The sentence for a value the datatype does not take: the column's own, or the default.
std::string invalidSentence(const ColumnDesc& c, std::string_view dflt, std::string_view value) {
  return sentenceFor(c.invalid_sentence.empty() ? dflt : c.invalid_sentence, c.name, value);
}

constexpr std::string_view kPortSentence = "{name} {} must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)";

// Stored as the ruleset reads it (net::ParsePortRange): a range in order, one of a single
// port as that port.
ParsedValue parsePortText(const ColumnDesc& c, std::string_view t) {
  const auto r = net::ParsePortRange(t);
  if (!r) return refusedBy(invalidSentence(c, kPortSentence, t));
  for (int64_t n : {int64_t{r->lo}, int64_t{r->hi}})
    if (n < c.min || n > c.max) return refusedBy(sentenceFor(c.range_sentence, c.name, t));
  return {r->Text(), ""};
}

// The text datatypes, on trimmed text.
ParsedValue parseText(const ColumnDesc& c, std::string t) {
  const auto v4 = [&](bool ok, std::string_view dflt) -> ParsedValue {
    if (ok) return {std::move(t), ""};
    if (net::IsIPv6AddrOrPrefix(t)) return refusedBy(sentenceFor(kIPv6Sentence, c.name, t));
    return refusedBy(invalidSentence(c, dflt, t));
  };
  switch (c.datatype) {
    case Datatype::Plain: return {std::move(t), ""};
    case Datatype::PortOrRange: return parsePortText(c, t);
    case Datatype::IPAddress:
      if (isIPAddress(t)) return {std::move(t), ""};
      return refusedBy(invalidSentence(c, "{} is not a valid IP address", t));
    case Datatype::IPv4Address: return v4(net::ParseIPv4(t).has_value(), "{} is not a valid IPv4 address");
    case Datatype::IPv4OrCIDR: {
      const bool prefix = t.find('/') != std::string::npos;
      if (auto p = net::ParsePrefix4(t); prefix && p) t = p->Masked().String();
      return v4(net::ParseAddrOrPrefix4(t).has_value(),
                "{} is not a valid IP or CIDR (e.g. 203.0.113.55 or 203.0.113.0/24)");
    }
    case Datatype::IPv4CIDR:
      // Stored as the ruleset holds it: the network, without host bits.
      if (auto p = net::ParsePrefix4(t)) t = p->Masked().String();
      return v4(net::ParsePrefix4(t).has_value(), "{} is not a valid CIDR (e.g. 192.168.1.0/24)");
    case Datatype::CIDRList: {
      std::string_view rest = t;
      while (true) {
        const auto comma = rest.find(',');
        const auto item = TrimSpace(rest.substr(0, comma));
        if (!item.empty() && !isCIDR(item))
          return refusedBy(invalidSentence(c, "{} is not a valid subnet (comma-separated CIDRs, e.g. 10.20.0.0/24)", item));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return {std::move(t), ""};
    }
    case Datatype::CountryCode: {
      // Two ASCII letters, not just two bytes: the code names a file of the GeoIP service
      // and a set element, and "é" is two bytes.
      const bool ok = t.size() == 2 && std::all_of(t.begin(), t.end(), [](char ch) {
                        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
                      });
      if (ok) return {std::move(t), ""};
      return refusedBy(invalidSentence(c, "Country code must be exactly two letters (ISO 3166-1, e.g. IN)", t));
    }
    case Datatype::FeedURL:
      if (t.rfind("http://", 0) == 0 || t.rfind("https://", 0) == 0) return {std::move(t), ""};
      return refusedBy(invalidSentence(c, "Feed URL must start with http:// or https://", t));
    case Datatype::WireGuardKey: {
      const auto raw = Base64Decode(t);
      if (t.size() == 44 && raw && raw->size() == 32) return {std::move(t), ""};
      return refusedBy(invalidSentence(
          c, SpacedName(c.name) + " must be a WireGuard key (the base64 text of 32 bytes, 44 characters)", t));
    }
  }
  return {std::move(t), ""};
}

bool refusesBlank(const ColumnDesc& c) { return !c.choices.empty() || c.datatype == Datatype::CountryCode; }

ParsedValue parseTextColumn(const ColumnDesc& c, const Json& v) {
  std::string t;
  if (v.is_string()) {
    const auto& raw = v.get_ref<const std::string&>();
    // A line break is told as what it is, before the value is compared with anything.
    if (hasControlRunes(raw))
      return refusedBy(SpacedName(c.name) + " must not contain control characters (line breaks, tabs and the like)");
    t = std::string(TrimSpace(raw));
  } else if (v.is_boolean()) {
    t = v.get<bool>() ? "1" : "0";  // as the integer columns store it
  } else if (!v.is_null()) {
    t = TextForm(v);
  }
  if (t.empty()) {
    if (c.required) return refusedBy(c.RequiredSentence());
    if (refusesBlank(c)) return refusedBy(c.choices.empty() ? parseText(c, t).refusal : c.ChoicesSentence());
    if (c.Nullable()) return {nullptr, ""};
    return {std::string(), ""};
  }
  if (!c.choices.empty()) {
    if (std::find(c.choices.begin(), c.choices.end(), t) == c.choices.end()) return refusedBy(c.ChoicesSentence());
    return {std::move(t), ""};
  }
  return parseText(c, std::move(t));
}

ParsedValue parseNumberColumn(const ColumnDesc& c, const Json& v) {
  const bool blank = v.is_null() || (v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty());
  if (blank) {
    if (c.Nullable()) return {nullptr, ""};
    return refusedBy(c.RequiredSentence());
  }
  const auto n = WholeNumber(v);
  // A port field says what a port is, whatever else was sent.
  if (!n && c.datatype == Datatype::PortOrRange) return refusedBy(invalidSentence(c, kPortSentence, TextForm(v)));
  if (!n) return refusedBy(fmt::format("{} must be a whole number", c.name));
  if (c.type == ColumnType::Bool && *n != 0 && *n != 1)
    return refusedBy(fmt::format("{} must be 0 or 1 (or true or false)", c.name));
  const std::string digits = std::to_string(*n);
  if (*n < 0 && !c.negative_sentence.empty()) return refusedBy(sentenceFor(c.negative_sentence, c.name, digits));
  if (c.datatype == Datatype::PortOrRange && (*n < 1 || *n > 65535)) return refusedBy(invalidSentence(c, kPortSentence, digits));
  if (*n < c.min || *n > c.max) return refusedBy(sentenceFor(c.range_sentence, c.name, digits));
  return {*n, ""};
}

}  // namespace

std::string SpacedName(std::string_view member) {
  std::string out(member);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::optional<int64_t> WholeNumber(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {  // is_number_integer() holds for these too; never wrap them
    if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  if (v.is_string()) return ParseNumber<int64_t>(TrimSpace(v.get_ref<const std::string&>()), true);
  return std::nullopt;
}

std::string TextForm(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
      return fmt::format("{}", d);
    }
    case Json::value_t::string: return std::string(TrimSpace(v.get_ref<const std::string&>()));
    default: return std::string(TrimSpace(MarshalJSON(v)));
  }
}

ParsedValue ParseValue(const ColumnDesc& c, const Json& v) {
  if (v.is_structured()) return refusedBy(fmt::format("{} must be a single value, not a list or object", c.name));
  if (c.type == ColumnType::Text) return parseTextColumn(c, v);
  return parseNumberColumn(c, v);
}

}  // namespace brx::store
