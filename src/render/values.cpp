/*
 * Implements the parsers, checks and quoting that the renderers apply to stored text before
 * printing it. The IPv4 helpers return the parsed form or nothing. The key and host checks return
 * a plain yes or no. SplitSubnets sorts each list item into ok or bad. None of them log: the
 * renderers use LogLine to report and leave out what fails, and ShellWord turns any remaining text
 * into a single shell word.
 */
#include "render/values.h"

#include <cctype>

#include "common/netaddr.h"
#include "common/encoding.h"
#include "common/strings.h"

namespace brx::render {

namespace {

// One DNS label: 1 to 63 letters, digits or hyphens, with no hyphen at either end; an underscore
// or any other character fails it.
bool IsHostLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (unsigned char c : l)
    if (!std::isalnum(c) && c != '-') return false;
  return true;
}

}  // namespace

bool Printable(std::string_view s) { return !net::HasControlChars(s); }

std::optional<std::string> IPv4Text(std::string_view s) {
  auto a = net::ParseIPv4(s);
  if (!a) return std::nullopt;
  return a->String();
}

std::optional<std::string> IPv4OrPrefixText(std::string_view s) {
  auto p = net::ParseAddrOrPrefix4(s);
  if (!p) return std::nullopt;
  // A text without "/" is printed as the bare address; one with a slash is printed in its prefix
  // form.
  return s.find('/') == std::string_view::npos ? p->addr.String() : p->String();
}

bool IsWGKey(std::string_view s) {
  // The strict decoder also insists that the two spare bits are zero, as wg itself does.
  auto key = Base64Decode(s);
  return key && key->size() == 32;
}

bool IsEndpointHost(std::string_view s) {
  if (net::ParseIPv4(s) || net::ParseIPv6(s)) return true;
  // 253 characters is the longest name accepted; "vpn.example.org" is then checked as the labels
  // "vpn", "example" and "org".
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // When no dot is left, the substring runs to the end and covers the last label; a trailing
    // dot, as in "host.", leaves an empty last label and fails.
    if (!IsHostLabel(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

SubnetList SplitSubnets(std::string_view list) {
  SubnetList out;
  size_t start = 0;
  // The <= visits the piece after the last comma even when it is empty. For "a," the loop sees "a"
  // and then "". An empty list is visited once and yields nothing.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    // IPv4 is tried first so its parsed text is kept; IPv6 items pass through as trimmed,
    // unchanged.
    if (auto v4 = IPv4OrPrefixText(item))
      out.ok.push_back(*v4);
    else if (net::IsIPv6AddrOrPrefix(item))
      out.ok.emplace_back(item);
    else
      out.bad.emplace_back(item);
  }
  return out;
}

std::string ShellWord(std::string_view s) {
  // An empty word is never plain, so "" comes back as '' and still counts as one shell argument.
  bool plain = !s.empty();
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.' && c != '@') plain = false;
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // Within single quotes only the quote itself is special, so each one closes the quoting, adds
    // an escaped quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

void LogLine(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace brx::render
