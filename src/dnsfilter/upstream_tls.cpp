#include "dnsfilter/upstream_tls.h"

#include <fmt/format.h>

#include "common/netaddr.h"
#include "dnsfilter/config.h"

namespace brx::dnsfilter {

namespace {

// Accepts 1 to 253 characters in labels of 1 to 63 letters, digits, '-' or '_'. The loop runs one
// step past the end so that the last label is checked like the others. A leading, trailing or
// doubled dot makes an empty label and fails: "dns.example" passes, "dns..example" fails at the
// second dot.
bool HostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    const char c = s[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

}  // namespace

std::string TlsTarget::Text() const {
  // Any colon means IPv6, which needs brackets so that its colons are not read as the port
  // separator.
  const bool v6 = address.find(':') != std::string::npos;
  std::string out = v6 ? fmt::format("{}[{}]:{}", kTlsScheme, address, port) : fmt::format("{}{}:{}", kTlsScheme, address, port);
  if (!auth_name.empty()) out += "#" + auth_name;
  return out;
}

bool IsTlsUpstream(std::string_view text) {
  if (text.size() < kTlsScheme.size()) return false;
  for (size_t i = 0; i < kTlsScheme.size(); ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kTlsScheme[i]) return false;
  }
  return true;
}

std::optional<TlsTarget> ParseTlsUpstream(std::string_view text) {
  if (!IsTlsUpstream(text)) return std::nullopt;
  std::string_view rest = text.substr(kTlsScheme.size());
  TlsTarget t;
  // The name is cut off first so that a '#' never reaches the address parsing; it is checked
  // before lower-casing, and HostName accepts either case.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    t.auth_name = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!HostName(t.auth_name)) return std::nullopt;
    for (char& c : t.auth_name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // An address alone (IPv6 bare or in brackets) takes the DNS-over-TLS port.
  std::string withPort;
  if (net::ParseIPv4(rest)) {
    withPort = fmt::format("{}:{}", rest, kDnsOverTlsPort);
  } else if (net::ParseIPv6(rest)) {
    withPort = fmt::format("[{}]:{}", rest, kDnsOverTlsPort);
  } else if (!rest.empty() && rest.front() == '[' && rest.back() == ']') {
    withPort = fmt::format("{}:{}", rest, kDnsOverTlsPort);
  } else {
    withPort = std::string(rest);
  }
  const auto hp = SplitHostPort(withPort);
  if (!hp || hp->port == 0) return std::nullopt;
  // A host name is refused here even with a good port: only IP addresses pass.
  if (!net::ParseIPv4(hp->host) && !net::ParseIPv6(hp->host)) return std::nullopt;
  t.address = hp->host;
  t.port = hp->port;
  return t;
}

}  // namespace brx::dnsfilter
