/*
 * Builds the YAML configuration and the user-rule lines for the DNS filter from the intent.
 * AGHConfig writes fixed text around a few derived values: the bind list, the blocking mode, the
 * users block, and the clamped cache and refresh numbers. Any text from the intent that lands
 * inside quotes first passes through yamlQuote or an IPv4 parse. EachAGHUserRule turns each
 * enabled rule it is fed into one line through aghUserRule, adds a client option when the rule
 * names a client, and then adds the hybrid blocks. AGHUserRules runs the same walk over the
 * intent's own rule list and collects the lines into a vector.
 */
#include "render/agh.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

#include "common/error.h"
#include "common/displaytext.h"
#include "common/netaddr.h"
#include "common/strings.h"
#include "render/values.h"

namespace brx::render {

namespace {

// A missing log function just makes every skip note silent, so callers may pass an empty LogFn.
void logLine(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

// A YAML single-quoted scalar: nothing inside can end the scalar or start a new key.
std::string yamlQuote(std::string_view s) {
  // Control characters are not escaped: they throw Error, and the whole config render fails.
  if (!Printable(s)) throw Error("agh config: value with control characters");
  std::string out = "'";
  for (char c : s) {
    // A quote inside is doubled, which is the one escape a single-quoted YAML scalar has: it's
    // becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string bindList(const std::vector<std::string>& addrs, const LogFn& log) {
  std::string out = "['127.0.0.1'";
  for (const auto& a : addrs) {
    if (a.empty()) {
      out += ", ''";
      continue;
    }
    auto ip = net::ParseIPv4(a);
    if (!ip) {
      logLine(log, fmt::format("agh: bind address {} skipped: not an IPv4 address", Quote(a)));
      continue;
    }
    // The text written is the parsed value printed back with String(), not the caller's string.
    out += ", '" + ip->String() + "'";
  }
  out += "]";
  return out;
}

struct BlockMode {
  std::string mode;
  std::string ipv4;  // custom_ip only
};

// zero_ip is written as null_ip. Any value not listed here, including an empty one, falls through
// to nxdomain.
BlockMode blockMode(const store::DNSConfig& c, const LogFn& log) {
  if (c.BlockResponse == "refused") return {"refused", ""};
  if (c.BlockResponse == "zero_ip") return {"null_ip", ""};
  if (c.BlockResponse == "custom_ip") {
    // custom_ip with no address quietly answers 0.0.0.0. Only an address that fails to parse is
    // logged.
    if (c.CustomBlockIP.empty()) return {"custom_ip", "0.0.0.0"};
    if (auto ip = net::ParseIPv4(c.CustomBlockIP)) return {"custom_ip", ip->String()};
    logLine(log, fmt::format("agh: custom block IP {} is not an IPv4 address; answering 0.0.0.0",
                             Quote(c.CustomBlockIP)));
    return {"custom_ip", "0.0.0.0"};
  }
  return {"nxdomain", ""};
}

std::string usersBlock(const AGHAuth& auth) {
  // With no user, the control interface gets no accounts. A named user without a hash throws
  // rather than writing an account with no password.
  if (auth.user.empty()) return "users: []\n";
  if (auth.password_hash.empty()) throw Error("agh config: control user without a password hash");
  return "users:\n  - name: " + yamlQuote(auth.user) + "\n    password: " + yamlQuote(auth.password_hash) + "\n";
}

// Whether a rule line already carries "$options". Inside a /regex/ a '$' is an anchor, so
// only a '$' after the closing slash counts there.
bool hasOptions(std::string_view line) {
  // An allow prefix does not change where options begin, so it is dropped before looking.
  if (line.starts_with("@@")) line.remove_prefix(2);
  if (line.starts_with("/")) {
    // For /a$/ the last slash is at 3 and no '$' follows it, so the result is false;
    // /a$/$important gives true. A lone "/" finds its own slash at 0 and falls through to the
    // plain search.
    auto close = line.rfind('/');
    if (close != 0) return line.find('$', close) != std::string_view::npos;
  }
  return line.find('$') != std::string_view::npos;
}

}  // namespace

std::string AGHConfig(const store::Intent& in, const std::vector<std::string>& bind_addrs, const AGHAuth& auth,
                      const LogFn& log) {
  const auto& c = in.DNSConfig;
  BlockMode bm = blockMode(c, log);
  std::string o;
  o += "http:\n";
  o += "  address: 127.0.0.1:3000\n";
  o += "  session_ttl: 720h\n";
  o += usersBlock(auth);
  o += "dns:\n";
  o += "  bind_hosts: " + bindList(bind_addrs, log) + "\n";
  o += "  port: 53\n";
  o += "  upstream_dns: ['127.0.0.1:5356']\n";
  o += "  bootstrap_dns: ['127.0.0.1:5353']\n";
  o += "  upstream_mode: load_balance\n";
  // Sizes below 4 MB are raised to 4, and the value is written in bytes: 2 gives 4194304, and 16
  // gives 16777216.
  o += fmt::format("  cache_size: {}\n", std::max<int64_t>(c.CacheSizeMB, 4) * 1048576);
  o += fmt::format("  ratelimit: {}\n", c.RateLimitQPS);
  o += "  refuse_any: true\n";
  o += "  edns_client_subnet: {enabled: false}\n";
  o += "  aaaa_disabled: false\n";
  o += "  enable_dnssec: false\n";
  // Only a stored 1 turns this on; any other number writes false. QueryLog below works the same
  // way.
  o += fmt::format("  anonymize_client_ip: {}\n", BoolText(c.QueryLogAnon == 1));
  o += "filtering:\n";
  o += "  filtering_enabled: true\n";
  o += "  blocking_mode: " + bm.mode + "\n";
  // The blocking addresses are written only for custom_ip, and the IPv6 answer is always ::.
  if (bm.mode == "custom_ip") {
    o += "  blocking_ipv4: " + bm.ipv4 + "\n";
    o += "  blocking_ipv6: \"::\"\n";
  }
  // Refresh hours below 1, including 0 and negative values, are written as 1.
  o += fmt::format("  filters_update_interval: {}\n", c.DefaultRefreshHours < 1 ? 1 : c.DefaultRefreshHours);
  o += "  safe_search:\n";
  o += "    enabled: false\n";
  o += "    google: true\n";
  o += "    bing: true\n";
  o += "    youtube: true\n";
  o += "    duckduckgo: true\n";
  o += "  safebrowsing_enabled: false\n";
  o += "  parental_enabled: false\n";
  o += "  rewrites: []\n";
  o += "  blocked_services:\n";
  o += "    schedule: {time_zone: UTC}\n";
  o += "    ids: []\n";
  o += "  user_rules: []\n";
  o += "querylog:\n";
  o += fmt::format("  enabled: {}\n", BoolText(c.QueryLog == 1));
  o += "  file_enabled: true\n";
  o += "  interval: 168h\n";
  o += "  size_memory: 1000\n";
  o += "statistics:\n";
  o += "  enabled: true\n";
  o += "  interval: 24h\n";
  o += "filters: []\n";
  o += "whitelist_filters: []\n";
  o += "clients:\n";
  o += "  runtime_sources: {whois: false, arp: true, rdns: false, dhcp: true, hosts: true}\n";
  o += "  persistent: []\n";
  o += "dhcp: {enabled: false}\n";
  o += "log: {file: '', verbose: false}\n";
  o += "schema_version: 28\n";
  return o;
}

// Nothing is parsed here. Text that is not IPv4 reaches bindList, which logs it and leaves it out.
std::vector<std::string> AGHBindAddrs(const store::Intent& in) {
  std::vector<std::string> out;
  if (!in.Lan.Address.empty()) out.push_back(in.Lan.Address);
  for (const auto& s : in.LanSubnets)
    if (s.Enabled == 1 && !s.Address.empty()) out.push_back(s.Address);
  return out;
}

std::string aghUserRule(const store::DNSRule& r) {
  std::string_view p = TrimSpace(r.Pattern);
  // A control character would split one rule into several once AdGuard Home joins them.
  if (p.empty() || !Printable(p)) return "";
  const bool allow = r.Kind == "allow";
  const std::string allowMark = allow ? "@@" : "";
  // adblock patterns are passed through as written. Only an allow rule that lacks @@ gets one
  // added.
  if (r.MatchType == "adblock") {
    if (allow && !p.starts_with("@@")) return "@@" + std::string(p);
    return std::string(p);
  }
  if (r.MatchType == "wildcard") {
    // *.example.com and example.com both become ||example.com^.
    if (p.starts_with("*.")) p.remove_prefix(2);
    return allowMark + "||" + std::string(p) + "^";
  }
  if (r.MatchType == "regex") {
    // A pattern that already starts with / is taken as a complete regex and is not wrapped again.
    // a*b becomes /a*b/.
    if (p.starts_with("/")) return allowMark + std::string(p);
    return allowMark + "/" + std::string(p) + "/";
  }
  // Any other match type, including an empty one, gets the same ||…^ form as wildcard, but *. is
  // not stripped.
  return allowMark + "||" + std::string(p) + "^";
}

void EachAGHUserRule(const store::Intent& in, const RuleFeed& rules, const LogFn& log,
                     const std::function<void(std::string_view)>& line) {
  // Each client ID maps to its identifier; if an ID appears twice, the later row wins.
  std::map<int64_t, std::string> clients;
  for (const auto& c : in.DNSClients) clients[c.ID] = c.Identifier;

  rules([&](const store::DNSRule& r) {
    if (r.Enabled != 1) return;
    std::string text = aghUserRule(r);
    if (text.empty()) return;
    // A client ID of 0 means the rule applies to every client. A rule naming a client the intent
    // does not list, or a client with an empty identifier, is dropped without a log line.
    if (r.ClientID != 0) {
      auto it = clients.find(r.ClientID);
      if (it == clients.end() || it->second.empty()) return;
      if (!Printable(it->second)) {
        logLine(log, fmt::format("agh: rule {} skipped: client identifier {} holds control characters", r.ID,
                                 Quote(it->second)));
        return;
      }
      // If the line has no options yet, the client starts them with $; otherwise it joins them
      // with a comma. ||ads.example^ for client phone gives ||ads.example^$client=phone, and
      // /x$/$important gives /x$/$important,client=phone.
      text += hasOptions(text) ? ",client=" : "$client=";
      text += it->second;
    }
    line(text);
  });
  // Hybrid blocks skip the Enabled check and aghUserRule: each non-empty printable domain simply
  // becomes ||domain^.
  for (const auto& d : in.HybridBlocks) {
    if (d.empty() || !Printable(d)) {
      logLine(log, fmt::format("agh: hybrid block {} skipped", Quote(d)));
      continue;
    }
    line("||" + d + "^");
  }
}

// The feed walks in.DNSRules in order. The sink copies each string_view into out before the
// temporary text it points at goes away.
std::vector<std::string> AGHUserRules(const store::Intent& in, const LogFn& log) {
  std::vector<std::string> out;
  EachAGHUserRule(
      in,
      [&in](const std::function<void(const store::DNSRule&)>& each) {
        for (const auto& r : in.DNSRules) each(r);
      },
      log, [&out](std::string_view line) { out.emplace_back(line); });
  return out;
}

}  // namespace brx::render
