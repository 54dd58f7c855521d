/*
 * Refuses a state-changing request whose sender is another site. The Host header is parsed into a
 * scheme, host and port Site under the listener's own scheme. The Origin (or, when absent, the
 * Referer) is parsed into another Site from its URL, and the two must be equal member by member.
 * parseURL peels the scheme and cuts the authority at the first '/', '?' or '#'; parseAuthority
 * splits host from port, lowercases the host and fills in the scheme's default port. A non-empty
 * body must also name application/json as its media type.
 */
#include "api/cross_site.h"

#include <optional>
#include <string_view>

#include "common/number.h"
#include "common/strings.h"

namespace brx::api {

namespace {

struct Site {
  std::string scheme, host;
  unsigned port = 0;
  bool operator==(const Site&) const = default;
};

unsigned defaultPort(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

// "host", "host:port", "[v6]" or "[v6]:port" under scheme; nullopt when malformed.
std::optional<Site> parseAuthority(std::string_view a, std::string scheme) {
  Site s{std::move(scheme), "", 0};
  std::string_view host = a, port;
  // A bracketed IPv6 host keeps its brackets and may hold colons; after ']' only nothing or
  // ":port" is accepted.
  if (!a.empty() && a.front() == '[') {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(0, close + 1);
    const auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  // A host holding userinfo, a path, query or fragment start, or a space is refused rather than
  // trimmed.
  if (host.empty() || host.find_first_of("@/?# ") != std::string_view::npos) return std::nullopt;
  s.host = ToLowerASCII(host);
  if (port.empty()) {
    s.port = defaultPort(s.scheme);
  } else {
    const auto n = ParseNumber<unsigned>(port);
    // Port text ParseNumber cannot read, zero, or anything above 65535 makes the whole authority
    // malformed.
    if (!n || *n == 0 || *n > 65535) return std::nullopt;
    s.port = *n;
  }
  return s;
}

// The site of an Origin ("https://box:8443") or a Referer (the same with a path).
std::optional<Site> parseURL(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme = ToLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  auto rest = url.substr(sep + 3);
  return parseAuthority(rest.substr(0, rest.find_first_of("/?#")), std::move(scheme));
}

// A missing header gives an empty view; a present one is trimmed of surrounding blanks.
std::string_view field(const mgmt::Request& req, mgmt::http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return {};
  return TrimSpace(std::string_view(it->value().data(), it->value().size()));
}

}  // namespace

bool ChangesState(mgmt::http::verb method) {
  using V = mgmt::http::verb;
  return method == V::post || method == V::put || method == V::patch || method == V::delete_;
}

std::string CrossSiteRefusal(const mgmt::Request& req, bool tls) {
  namespace http = mgmt::http;
  const bool hasOrigin = req.find(http::field::origin) != req.end();
  const bool hasReferer = req.find(http::field::referer) != req.end();
  // When both headers are present only Origin is compared; a malformed Host refuses the request
  // too.
  if (hasOrigin || hasReferer) {
    const auto self = parseAuthority(field(req, http::field::host), tls ? "https" : "http");
    const auto sender = parseURL(field(req, hasOrigin ? http::field::origin : http::field::referer));
    if (!self || !sender || !(*self == *sender))
      return hasOrigin ? "cross-site request refused: Origin is not this console's address"
                       : "cross-site request refused: Referer is not this console's address";
  }
  if (!req.body().empty()) {
    const auto type = field(req, http::field::content_type);
    // Only the media type before ';' counts, compared without case: "Application/JSON;
    // charset=utf-8" passes.
    if (!EqualFoldASCII(TrimSpace(type.substr(0, type.find(';'))), "application/json"))
      return "request body must be sent as application/json";
  }
  return "";
}

}  // namespace brx::api
