/*
 * Parses and prints IPv4 addresses and prefixes, IPv6 addresses and ports. IPv4 text is read by
 * hand into a host-order uint32_t, one octet per dotted part shifted in from the right, while IPv6
 * goes through inet_pton and inet_ntop. Prefix lengths and ports share one rule: no leading zero,
 * a length cap, then a range check. Every parser returns nothing rather than a partial value.
 */
#include "common/netaddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fmt/format.h>

#include "common/number.h"
#include "common/strings.h"

namespace brx::net {

std::string IPv4::String() const {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

std::string Prefix4::String() const { return addr.String() + "/" + std::to_string(bits); }

bool Prefix4::Overlaps(const Prefix4& o) const {
  int b = bits < o.bits ? bits : o.bits;
  uint32_t m = b == 0 ? 0 : ~uint32_t{0} << (32 - b);
  return (addr.v & m) == (o.addr.v & m);
}

std::string IPv6::String() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPv4> ParseIPv4(std::string_view s) {
  uint32_t v = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned n = 0;
    // At most three digits per part keep n from overflowing; "1000.0.0.0" reads 100, then finds
    // '0' where a dot must be and fails.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      n = n * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    // Empty parts, values over 255 and leading zeros such as "01" are refused, while a lone "0"
    // passes.
    if (len == 0 || n > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    v = v << 8 | n;
  }
  if (pos != s.size()) return std::nullopt;
  return IPv4{v};
}

namespace {

std::optional<int> ParseBits(std::string_view s, int max) {
  // Leading zeros and more than three characters are refused before parsing, so "032" fails while
  // "0" passes.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  const auto n = ParseNumber<int>(s);
  if (!n || *n < 0 || *n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Prefix4> ParsePrefix4(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseIPv4(s.substr(0, slash));
  auto b = ParseBits(s.substr(slash + 1), 32);
  if (!a || !b) return std::nullopt;
  return Prefix4{*a, *b};
}

std::optional<Prefix4> ParseAddrOrPrefix4(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return ParsePrefix4(s);
  auto a = ParseIPv4(s);
  if (!a) return std::nullopt;
  return Prefix4{*a, 32};
}

std::optional<IPv6> ParseIPv6(std::string_view s) {
  // Text without a colon, or too long to be an address, is refused before the copy that gives
  // inet_pton its terminated string.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN || s.find(':') == std::string_view::npos) return std::nullopt;
  std::string z(s);
  IPv6 out;
  if (::inet_pton(AF_INET6, z.c_str(), out.b.data()) != 1) return std::nullopt;
  return out;
}

bool IsIPv6AddrOrPrefix(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return ParseIPv6(s).has_value();
  // The optional's presence is what is tested, not its value, so a prefix length of "0" still
  // counts as valid.
  return ParseIPv6(s.substr(0, slash)) && ParseBits(s.substr(slash + 1), 128);
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  const auto n = ParseNumber<unsigned>(s);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

std::string PortRange::Text() const { return lo == hi ? std::to_string(lo) : fmt::format("{}-{}", lo, hi); }

std::optional<PortRange> ParsePortRange(std::string_view s) {
  const auto part = [](std::string_view p) -> std::optional<uint16_t> {
    p = TrimSpace(p);
    // Unlike ParsePort, blanks around each part are trimmed and leading zeros pass, so " 080 "
    // reads as 80; the digit check also refuses signs.
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto n = ParseNumber<unsigned>(p);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    return static_cast<uint16_t>(*n);
  };
  const size_t dash = s.find('-');
  const auto a = part(s.substr(0, dash));
  // Without a dash both ends are the one port; "20100-20000" comes back as 20000 to 20100.
  const auto b = dash == std::string_view::npos ? a : part(s.substr(dash + 1));
  if (!a || !b) return std::nullopt;
  return PortRange{std::min(*a, *b), std::max(*a, *b)};
}

bool HasControlChars(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  // Any colon marks an IPv6 host, so "::1" with 8053 gives "[::1]:8053".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace brx::net
