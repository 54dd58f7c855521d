#include "api/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/resources.h"
#include "api/tables.h"
#include "apply/refusal.h"
#include "common/encoding.h"
#include "common/fsutil.h"
#include "common/displaytext.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "store/store.h"
#include "store/table_guards.h"
#include "store/tables.h"

namespace brx::api {

namespace {

using Msg = std::optional<std::string>;

std::string spaced(std::string_view member) {
  std::string out(member);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

// The member's value when present and not null.
const Json* member(const Json& body, std::string_view name) {
  auto it = body.find(std::string(name));
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

// The member's text form when present and not empty.
std::optional<std::string> nonEmpty(const Json& body, std::string_view name) {
  const Json* v = member(body, name);
  if (!v) return std::nullopt;
  std::string t = TextForm(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<double> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// A member read as the number it is stored as: a boolean is bound as 1 or 0, and text is
// trimmed and loses a leading "+" on its way into an integer column, so it is checked so too.
std::optional<double> printedNumber(const Json& body, std::string_view name) {
  const Json* v = member(body, name);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  if (!v->is_string()) return std::nullopt;
  std::string_view t = TrimSpace(v->get_ref<const std::string&>());
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  return parseNumber(t);
}

bool isAddr(std::string_view s) { return net::ParseIPv4(s) || net::ParseIPv6(s); }
bool isPrefix(std::string_view s) {
  if (s.find('/') == std::string_view::npos) return false;
  return net::ParsePrefix4(s) || net::IsIPv6AddrOrPrefix(s);
}

bool isDecimalPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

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

bool twoASCIILetters(std::string_view s) {
  if (s.size() != 2) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Members the ruleset, the shaping script or the DNS services only take as IPv4: the sets
// and rules of the filter are IPv4, so an IPv6 value would be dropped from them with a log
// line while the operator believes it active.
enum class V4 { Addr, AddrOrPrefix };
struct V4Member {
  std::string_view table, member;
  V4 kind;
};
constexpr V4Member kIPv4Only[] = {
    {"blocked_ip", "address", V4::AddrOrPrefix},
    {"never_block", "cidr", V4::AddrOrPrefix},
    {"port_forward", "lan_host", V4::Addr},
    {"wan_ip", "address", V4::Addr},
    {"wan_ip", "gateway", V4::Addr},
    {"lan_iface", "address", V4::Addr},
    {"lan_subnet", "address", V4::Addr},
    {"lan_subnet", "dhcp_start", V4::Addr},
    {"lan_subnet", "dhcp_end", V4::Addr},
    {"vpn_acl", "src_cidr", V4::AddrOrPrefix},
    {"vpn_acl", "dst_ip", V4::AddrOrPrefix},
    {"threat_ip_rule", "cidr", V4::AddrOrPrefix},
    {"bandwidth_limit", "lan_ip", V4::AddrOrPrefix},
    {"dns_config", "custom_block_ip", V4::Addr},
};

Msg checkIPv4(std::string_view table, const Json& body) {
  for (const auto& m : kIPv4Only) {
    if (m.table != table) continue;
    auto t = nonEmpty(body, m.member);
    if (!t) continue;
    const bool ok = m.kind == V4::Addr ? net::ParseIPv4(*t).has_value() : net::ParseAddrOrPrefix4(*t).has_value();
    if (ok) continue;
    if (net::IsIPv6AddrOrPrefix(*t)) return fmt::format("{} is an IPv6 address; this box's firewall takes IPv4 here", Quote(*t));
    return m.kind == V4::Addr ? fmt::format("{} is not a valid IPv4 address", Quote(*t))
                              : fmt::format("{} is not a valid IPv4 address or CIDR", Quote(*t));
  }
  return std::nullopt;
}

// Rates where 0 is rendered as a missing rule (a flood meter left out) or a closed port.
struct MinOne {
  std::string_view table, member, sentence;
};
constexpr MinOne kMinOne[] = {
    {"attack_protection", "syn_rate", "SYN rate must be at least 1 per second (0 would leave the SYN flood meter out)"},
    {"attack_protection", "newconn_rate",
     "New-connection rate must be at least 1 per second (0 would leave the connection flood meter out)"},
    {"attack_protection", "udp_rate", "UDP rate must be at least 1 per second (0 would leave the UDP flood meter out)"},
    {"mgmt_listener", "rate_limit",
     "Login rate limit must be at least 1 per minute (0 would keep the WAN listener closed)"},
};

Msg checkMinOne(std::string_view table, const Json& body) {
  for (const auto& m : kMinOne) {
    if (m.table != table) continue;
    if (auto n = printedNumber(body, m.member); n && *n < 1) return std::string(m.sentence);
  }
  return std::nullopt;
}

// Free text that some renderer prints into a configuration file (AdGuard Home's YAML,
// wg0.conf comments, timesyncd.conf): one line each, so no control characters anywhere.
Msg checkControlChars(const Json& body) {
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!it->is_string()) continue;
    if (hasControlRunes(it->get_ref<const std::string&>()))
      return fmt::format("{} must not contain control characters (line breaks, tabs and the like)", spaced(it.key()));
  }
  return std::nullopt;
}

// WireGuard keys are the base64 text of 32 bytes.
Msg checkWireGuardKeys(const Resource* res, const Json& body) {
  if (!res || !res->Checks(MemberCheck::WireGuardKeys)) return std::nullopt;
  for (std::string_view name : {"public_key", "private_key"}) {
    auto t = nonEmpty(body, name);
    if (!t) continue;
    auto raw = Base64Decode(*t);
    if (t->size() != 44 || !raw || raw->size() != 32)
      return fmt::format("{} must be a WireGuard key (the base64 text of 32 bytes, 44 characters)", spaced(name));
  }
  return std::nullopt;
}

Msg checkFeedURL(const Resource* res, const Json& body) {
  for (std::string_view name : {"feed_url", "url"}) {
    if (name == "url" && !(res && res->Checks(MemberCheck::FeedURL))) continue;
    auto t = nonEmpty(body, name);
    if (t && t->rfind("http://", 0) != 0 && t->rfind("https://", 0) != 0)
      return std::string("Feed URL must start with http:// or https://");
  }
  return std::nullopt;
}

// A column that takes only a few values takes only those, refused with the field's own
// sentence before the database's constraint would be.
Msg checkChoices(std::string_view table, const Json& body) {
  const store::TableDesc* t = store::FindTable(table);
  if (!t) return std::nullopt;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const store::ColumnDesc* c = t->Column(it.key());
    if (!c || c->choices.empty()) continue;
    auto v = nonEmpty(body, it.key());
    if (!v) continue;
    if (std::find(c->choices.begin(), c->choices.end(), *v) == c->choices.end()) return c->ChoicesSentence();
  }
  return std::nullopt;
}

Msg checkBandwidthCaps(const Json& body) {
  auto up = printedNumber(body, "up_kbit"), down = printedNumber(body, "down_kbit");
  if ((up && *up < 0) || (down && *down < 0)) return std::string("Bandwidth caps cannot be negative");
  if ((up && *up == 0) || (down && *down == 0))
    return std::string("A bandwidth cap must be at least 1 kbit/s \xe2\x80\x94 leave the field blank for no cap");
  if (!up && !down) return std::string("Set at least one of upload or download cap (kbit/s), or remove the row");
  return std::nullopt;
}

// Strips what the database appends to a constraint message ("(SQLITE_CONSTRAINT_CHECK)",
// "(275)") and the trailing space before it.
std::string withoutResultCode(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.back() == ')') {
    auto open = s.rfind('(');
    if (open != std::string_view::npos) {
      auto inner = s.substr(open + 1, s.size() - open - 2);
      bool code = inner.rfind("SQLITE_", 0) == 0 || (!inner.empty() && inner.find_first_not_of("0123456789") == std::string_view::npos);
      if (code) s = TrimSpace(s.substr(0, open));
    }
  }
  return std::string(s);
}

}  // namespace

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

std::optional<std::string> checkRequired(std::string_view table, const Json& body) {
  const Resource* res = ResourceOfTable(table);
  if (!res) return std::nullopt;
  for (auto m : res->required)
    if (!nonEmpty(body, m)) return spaced(m) + " is required";
  return std::nullopt;
}

std::optional<std::string> checkRuleRow(const Json& body) {
  if (auto p = nonEmpty(body, "pattern")) {
    std::string mt = nonEmpty(body, "match_type").value_or("exact");
    if (auto why = validateRulePattern(*p, mt); !why.empty()) return why;
  }
  return std::nullopt;
}

std::optional<std::string> checkExportRow(const Json& body) {
  if (auto t = nonEmpty(body, "export_path")) {
    if (t->front() != '/') return fmt::format("export_path {} must be an absolute path (e.g. /mnt/exports)", Quote(*t));
    if (fs::IsSystemDirectory(*t)) return fmt::format("export_path {} is a system directory", Quote(*t));
  }
  return std::nullopt;
}

std::optional<std::string> checkBandwidthRow(const Json& body) { return checkBandwidthCaps(body); }

std::optional<std::string> checkSystemRow(const Json& body) {
  if (auto n = printedNumber(body, "commit_confirm_minutes"); n && *n < 0)
    return std::string("Commit-confirm minutes cannot be negative (use 0 to turn the auto-revert window off)");
  return std::nullopt;
}

std::optional<std::string> checkListenerRow(const Json& body) {
  if (auto n = printedNumber(body, "rate_limit"); n && *n < 0) return std::string("Login rate limit cannot be negative");
  return std::nullopt;
}

std::optional<std::string> checkPort(std::string_view name, std::string_view value) {
  auto dash = value.find('-');
  std::vector<std::string_view> parts;
  if (dash == std::string_view::npos) parts = {value};
  else parts = {value.substr(0, dash), value.substr(dash + 1)};
  for (auto p : parts)
    if (!isDecimalPort(TrimSpace(p)))
      return fmt::format("{} {} must be a port 1\xe2\x80\x93" "65535 (or a range like 20000-20100)", name, Quote(value));
  return std::nullopt;
}

std::string validateRulePattern(std::string_view pattern, std::string_view matchType) {
  if (matchType == "regex") {
    std::string_view p = pattern;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(re2::StringPiece(p.data(), p.size()), opts);
    if (!re.ok()) return "invalid regex: " + re.error();
    return "";
  }
  if (matchType == "adblock")
    return pattern.find_first_of("|^@/*.") == std::string_view::npos ? "not adblock syntax" : "";
  if (matchType == "wildcard") return pattern.find('*') == std::string_view::npos ? "wildcard must contain *" : "";
  if (pattern.find('.') == std::string_view::npos || pattern.find_first_of(" /") != std::string_view::npos)
    return "not a valid domain";
  return "";
}

std::optional<std::string> checkColumnTypes(std::string_view table, const Json& body) {
  const store::TableDesc* t = store::FindTable(table);
  if (!t) return std::nullopt;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const store::ColumnDesc* c = t->Column(it.key());
    if (!c) continue;
    const Json& v = *it;
    if (v.is_structured()) return fmt::format("{} must be a single value, not a list or object", it.key());
    if (c->type == store::ColumnType::Text || v.is_null()) continue;
    if (v.is_string() && c->Nullable() && TrimSpace(v.get_ref<const std::string&>()).empty())
      continue;  // stored as NULL: no value
    const std::optional<int64_t> n = WholeNumber(v);  // as the binder reads it
    if (!n) return fmt::format("{} must be a whole number", it.key());
    if (c->type == store::ColumnType::Bool && *n != 0 && *n != 1)
      return fmt::format("{} must be 0 or 1 (or true or false)", it.key());
  }
  return std::nullopt;
}

std::optional<std::string> validateRow(std::string_view table, const Json& body) {
  if (!body.is_object()) return std::nullopt;
  const Resource* res = ResourceOfTable(table);
  for (std::string_view m : {"wan_port", "lan_port", "port", "dst_port", "endpoint_port", "listen_port"})
    if (auto t = nonEmpty(body, m))
      if (auto msg = checkPort(m, *t)) return msg;
  for (std::string_view m : {"lan_host", "dst_ip", "syslog_host", "endpoint_host"})
    if (auto t = nonEmpty(body, m); t && !isAddr(*t)) return fmt::format("{} is not a valid IP address", Quote(*t));
  if (auto t = nonEmpty(body, "lan_ip"); t && !isAddr(t->substr(0, t->find('/'))))
    return fmt::format("{} is not a valid IP address", Quote(*t));
  if (auto t = nonEmpty(body, "address")) {
    const bool ok = t->find('/') != std::string::npos ? isPrefix(*t) : isAddr(*t);
    if (!ok) return fmt::format("{} is not a valid IP or CIDR (e.g. 203.0.113.55 or 203.0.113.0/24)", Quote(*t));
  }
  if (auto t = nonEmpty(body, "cidr"); t && !isPrefix(*t))
    return fmt::format("{} is not a valid CIDR (e.g. 192.168.1.0/24)", Quote(*t));
  if (auto t = nonEmpty(body, "src_cidr"); t && !isPrefix(*t))
    return fmt::format("{} is not a valid source CIDR (e.g. 10.0.0.0/24)", Quote(*t));
  if (auto t = nonEmpty(body, "remote_subnets")) {
    std::string_view rest = *t;
    while (true) {
      auto comma = rest.find(',');
      auto item = TrimSpace(rest.substr(0, comma));
      if (!item.empty() && !isPrefix(item))
        return fmt::format("{} is not a valid subnet (comma-separated CIDRs, e.g. 10.20.0.0/24)", Quote(item));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Two ASCII letters, not just two bytes: the code names a file of the GeoIP service and a
  // set element, and "é" is two bytes.
  if (const Json* cc = member(body, "cc"); cc && !twoASCIILetters(cc->is_string() ? cc->get<std::string>() : TextForm(*cc)))
    return std::string("Country code must be exactly two letters (ISO 3166-1, e.g. IN)");
  // A line break in a value is told as what it is, before the value is compared with the choices.
  if (auto msg = checkControlChars(body)) return msg;
  if (auto msg = checkChoices(table, body)) return msg;
  if (auto msg = checkFeedURL(res, body)) return msg;
  if (auto t = nonEmpty(body, "action"); t && *t != "allow" && *t != "block")
    return std::string("Override action must be allow or block");
  if (res && res->hooks && res->hooks->checkRow)
    if (auto msg = res->hooks->checkRow(body)) return msg;
  if (auto n = printedNumber(body, "prefix"); n && (*n < 0 || *n > 32))
    return std::string("Prefix length must be between 0 and 32");

  // What the renderers would refuse or mis-render, refused before anything is stored.
  if (auto msg = checkIPv4(table, body)) return msg;
  if (auto msg = checkMinOne(table, body)) return msg;
  // The pairing handshake listens on the port above the tunnel's.
  if (auto t = nonEmpty(body, "listen_port"); t && t->find('-') == std::string::npos)
    if (auto n = parseInt(TrimSpace(*t)); n && *n > 65534)
      return fmt::format("listen_port {} must be a port 1\xe2\x80\x93" "65534 (the pairing port is listen_port+1)",
                         Quote(*t));
  if (auto msg = checkWireGuardKeys(res, body)) return msg;
  return checkColumnTypes(table, body);
}

namespace {

struct PortRange {
  int64_t lo = 0, hi = 0;
  int64_t Size() const { return hi - lo + 1; }
  bool Overlaps(const PortRange& o) const { return lo <= o.hi && o.lo <= hi; }
};

// "80" or "20000-20100" (either order); nothing for any other text.
std::optional<PortRange> parsePorts(std::string_view s) {
  s = TrimSpace(s);
  const size_t dash = s.find('-');
  const auto a = parseInt(TrimSpace(s.substr(0, dash)));
  const auto b = dash == std::string_view::npos ? a : parseInt(TrimSpace(s.substr(dash + 1)));
  if (!a || !b || *a < 1 || *b < 1 || *a > 65535 || *b > 65535) return std::nullopt;
  return PortRange{std::min(*a, *b), std::max(*a, *b)};
}

std::string portCount(int64_t n) { return n == 1 ? "1 port" : fmt::format("{} ports", n); }

bool truthy(const std::string& t) { return t == "1" || t == "true"; }

}  // namespace

std::optional<std::string> checkPortForward(store::SqlRunner& db, const Json& body, int64_t selfID) {
  if (!body.is_object()) return std::nullopt;
  static constexpr std::string_view kShape[] = {"wan_ip_id", "proto", "wan_port", "lan_host", "lan_port"};
  std::map<std::string, std::string> row = {{"enabled", "1"}};
  if (selfID != 0) {
    bool touched = false;
    for (auto m : kShape) touched = touched || body.contains(std::string(m));
    if (!touched && !(body.contains("enabled") && truthy(TextForm(body["enabled"])))) return std::nullopt;
    auto stored = store::StoredForward(db, selfID);
    if (!stored) return std::nullopt;  // the update finds no row and changes nothing
    const char* names[] = {"wan_ip_id", "proto", "wan_port", "lan_host", "lan_port", "enabled"};
    for (size_t i = 0; i < std::size(names); ++i) row[names[i]] = store::AsText((*stored)[i]);
  }
  for (auto it = body.begin(); it != body.end(); ++it) row[it.key()] = TextForm(*it);

  const auto wan = parsePorts(row["wan_port"]), lan = parsePorts(row["lan_port"]);
  if (wan && lan && wan->Size() != lan->Size())
    return fmt::format("External port {} ({}) and internal port {} ({}) differ in size: a range forwards onto a "
                       "range of the same size",
                       Quote(row["wan_port"]), portCount(wan->Size()), Quote(row["lan_port"]), portCount(lan->Size()));

  const std::string host = row["lan_host"];
  if (!host.empty()) {
    for (const auto& own : store::BoxAddresses(db))
      if (TrimSpace(own) == host)
        return fmt::format("Internal host {} is this box's own address: forward to a host on the LAN", Quote(host));
  }

  if (!wan || !truthy(row["enabled"])) return std::nullopt;
  for (const auto& [otherID, otherPort] : store::EnabledForwardsOn(db, row["wan_ip_id"], row["proto"], selfID)) {
    const auto other = parsePorts(otherPort);
    if (other && other->Overlaps(*wan))
      return fmt::format("External port {} ({}) overlaps port forward {} (port {}) on the same WAN address: only "
                         "one of them would ever get the traffic",
                         Quote(row["wan_port"]), row["proto"], otherID, Quote(otherPort));
  }
  return std::nullopt;
}

bool IsRulesetRefusal(const std::exception& e) { return dynamic_cast<const apply::RulesetRefused*>(&e) != nullptr; }

const char* const kRulesetRefusedText =
    "The change did not apply \xe2\x80\x94 the resulting firewall ruleset was invalid and was rejected.";

std::string humanizeErr(const std::exception& e) {
  if (IsRulesetRefusal(e))
    return std::string(kRulesetRefusedText) +
           " Your configuration was rolled back; nothing changed. Check the addresses/ports you entered.";
  return humanizeErr(std::string_view(e.what()));
}

std::string humanizeErr(std::string_view err) {
  auto after = [&](std::string_view marker) -> std::string {
    auto i = err.find(marker);
    return withoutResultCode(err.substr(i + marker.size()));
  };
  if (err.find("UNIQUE constraint") != std::string_view::npos) return "That entry already exists.";
  if (err.find("NOT NULL constraint") != std::string_view::npos) {
    std::string rest = withoutResultCode(err);
    auto dot = rest.rfind('.');
    return "A required field is missing: " + (dot == std::string::npos ? after("NOT NULL constraint failed:") : rest.substr(dot + 1));
  }
  if (err.find("CHECK constraint") != std::string_view::npos) {
    const std::string_view lead = "CHECK constraint failed:";
    std::string what = err.find(lead) != std::string_view::npos ? after(lead) : after("CHECK constraint");
    return "A value is not one of the allowed options: " + what;
  }
  if (err.find("FOREIGN KEY") != std::string_view::npos)
    return "That references something that does not exist (check the linked item).";
  return std::string(err);
}

}  // namespace brx::api
