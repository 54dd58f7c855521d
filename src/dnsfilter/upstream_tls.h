// DNS over TLS upstreams as the operator writes them: "tls://ADDRESS[:PORT][#NAME]". The
// address is an IP address (IPv6 in brackets), so reaching the resolver never needs a name
// lookup through the very path it serves; NAME is what its certificate must carry (without
// it, the certificate must carry the address itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brx::dnsfilter {

inline constexpr std::string_view kTlsScheme = "tls://";
inline constexpr uint16_t kDnsOverTlsPort = 853;
// The bundle every certificate is checked against unless the daemon is told another.
inline constexpr std::string_view kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

// The one sentence that says which upstream forms the box takes.
inline constexpr std::string_view kUpstreamForms =
    "upstream must be plain DNS as host:port (IPv6 in brackets) or DNS over TLS as tls://address[:port][#name]";

struct TlsTarget {
  std::string address;    // an IP address, without brackets
  uint16_t port = kDnsOverTlsPort;
  std::string auth_name;  // the certificate's name; empty: the address is checked
  // The name the certificate is checked against: auth_name, else the address.
  const std::string& CheckedName() const { return auth_name.empty() ? address : auth_name; }
  // "tls://9.9.9.9:853#dns.quad9.net"
  std::string Text() const;
  friend bool operator==(const TlsTarget&, const TlsTarget&) = default;
};

// True when text is written in the tls:// scheme (well formed or not).
bool IsTlsUpstream(std::string_view text);
// The target of a tls:// upstream; nothing when text is not one or not well formed (the
// address not an IP address, a port of 0 or out of range, a name that is not a host name).
std::optional<TlsTarget> ParseTlsUpstream(std::string_view text);

}  // namespace brx::dnsfilter
