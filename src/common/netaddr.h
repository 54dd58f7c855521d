// IP address and prefix parsing with overlap tests. Parsing is strict (dotted decimal with
// no leading zeros, no surrounding space), so a value that parses is safe to print into a
// configuration file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brx::net {

struct IPv4 {
  uint32_t v = 0;  // host byte order
  std::string String() const;
  friend bool operator==(IPv4, IPv4) = default;
  friend auto operator<=>(IPv4, IPv4) = default;
};

struct Prefix4 {
  IPv4 addr;
  int bits = 32;
  uint32_t Mask() const { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }
  Prefix4 Masked() const { return {IPv4{addr.v & Mask()}, bits}; }
  bool Contains(IPv4 a) const { return (a.v & Mask()) == (addr.v & Mask()); }
  bool Overlaps(const Prefix4& o) const;
  IPv4 First() const { return IPv4{addr.v & Mask()}; }
  IPv4 Last() const { return IPv4{(addr.v & Mask()) | ~Mask()}; }
  std::string String() const;  // "10.0.0.0/8" (as given, not masked)
  friend bool operator==(const Prefix4&, const Prefix4&) = default;
};

struct IPv6 {
  std::array<uint8_t, 16> b{};
  std::string String() const;
  friend bool operator==(const IPv6&, const IPv6&) = default;
};

std::optional<IPv4> ParseIPv4(std::string_view s);
// "a.b.c.d/n" only.
std::optional<Prefix4> ParsePrefix4(std::string_view s);
// "a.b.c.d" (as /32) or "a.b.c.d/n".
std::optional<Prefix4> ParseAddrOrPrefix4(std::string_view s);
std::optional<IPv6> ParseIPv6(std::string_view s);
// An IPv6 address with an optional "/n" (0..128).
bool IsIPv6AddrOrPrefix(std::string_view s);

// A port 1..65535 in plain decimal.
std::optional<uint16_t> ParsePort(std::string_view s);
// A port or a range of ports, first <= last.
struct PortRange {
  uint16_t lo = 0, hi = 0;
  int Size() const { return hi - lo + 1; }
  bool Overlaps(const PortRange& o) const { return lo <= o.hi && o.lo <= hi; }
  // "80", or "20000-20100"; a range of one port is that port.
  std::string Text() const;
};
// The one reading of a port field, for what is stored and what the ruleset holds alike:
// "80" or "20000-20100", blanks around the whole and either part allowed, decimal digits
// only, each 1..65535. A range written high-low names the same ports and comes back in
// order.
std::optional<PortRange> ParsePortRange(std::string_view s);

// True when s holds a byte below 0x20 or 0x7f.
bool HasControlChars(std::string_view s);

// "host:port", or "[host]:port" when the host holds a colon (an IPv6 address), so the port
// can always be split off again.
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace brx::net
