#include "dnsfilter/config.h"

#include <fmt/format.h>

#include "common/netaddr.h"
#include "dnsfilter/upstream_tls.h"

namespace brx::dnsfilter {

std::optional<std::array<uint8_t, 4>> ParseBlockAddress(std::string_view text) {
  if (auto v4 = net::ParseIPv4(text)) {
    return std::array<uint8_t, 4>{static_cast<uint8_t>(v4->v >> 24), static_cast<uint8_t>(v4->v >> 16),
                                  static_cast<uint8_t>(v4->v >> 8), static_cast<uint8_t>(v4->v)};
  }
  if (auto v6 = net::ParseIPv6(text)) {
    const auto& b = v6->b;
    // Only the IPv4-mapped form passes: ten zero bytes, then ff ff. "::1" and "2001:db8::1" give
    // nothing.
    for (int i = 0; i < 10; ++i)
      if (b[i] != 0) return std::nullopt;
    if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
    return std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]};
  }
  return std::nullopt;
}

std::string NormalizeUpstream(std::string_view text) {
  if (text.empty()) return std::string(kDefaultUpstream);
  if (IsTlsUpstream(text)) {
    const auto t = ParseTlsUpstream(text);
    return t ? t->Text() : std::string(text);
  }
  // A bare IPv6 address needs brackets, since its colons would read as a port: "::1" becomes
  // "[::1]:53". "host:5353" already has a port and stays as it is.
  if (net::ParseIPv6(text)) return fmt::format("[{}]:53", text);
  if (text.find(':') == std::string_view::npos) return fmt::format("{}:53", text);
  return std::string(text);
}

std::optional<HostPort> SplitHostPort(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // A bracketed host must be followed directly by ':' and a port, so "[::1]" and "[::1]x53" are
    // rejected.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!net::ParseIPv6(host)) return std::nullopt;
  } else {
    const size_t colon = text.rfind(':');
    // Unbracketed text must have exactly one colon, so "::1:53" is rejected rather than split.
    if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || net::HasControlChars(host)) return std::nullopt;
  uint16_t p = 0;
  if (port == "0") {
    p = 0;
  } else if (auto parsed = net::ParsePort(port)) {
    p = *parsed;
  } else {
    return std::nullopt;
  }
  return HostPort{std::string(host), p};
}

FilterSettings FilterSettingsFor(const std::optional<DNSSettings>& dns) {
  FilterSettings out;
  if (!dns) return out;
  // "custom_ip" without an address keeps NXDOMAIN.
  if (dns->block_response == "custom_ip" && !dns->custom_block_ip.empty()) {
    out.nxdomain = false;
    out.address = std::string(dns->custom_block_ip);
  }
  const std::string_view up = dns->upstream;
  // DNS over TLS is spoken by the forwarder itself; other schemes it cannot speak.
  if (IsTlsUpstream(up)) {
    out.upstream = NormalizeUpstream(up);
    return out;
  }
  if (!up.empty() && up.find("://") == std::string_view::npos) {
    out.upstream = up.find(':') == std::string_view::npos ? fmt::format("{}:53", up) : std::string(up);
  }
  return out;
}

}  // namespace brx::dnsfilter
