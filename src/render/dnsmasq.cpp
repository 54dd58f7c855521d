#include "render/dnsmasq.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "common/displaytext.h"
#include "render/values.h"

namespace brx::render {

namespace {

struct pool {
  std::string tag;
  std::string start;
  std::string end;
  std::string mask;
  std::string gw;
  std::string lease;
};

bool ServesDHCP(const store::LanSubnet& s) {
  return s.Enabled == 1 && s.DHCPEnabled == 1 && !s.Address.empty() && !s.DHCPStart.empty() && !s.DHCPEnd.empty();
}

// The pool of a serving subnet, or nothing (logged) when one of its addresses is not IPv4.
std::optional<pool> PoolFor(const store::LanSubnet& s, const LogFn& log) {
  struct Field {
    const char* name;
    const std::string& value;
  };
  const Field fields[] = {{"address", s.Address}, {"dhcp_start", s.DHCPStart}, {"dhcp_end", s.DHCPEnd}};
  for (const auto& f : fields) {
    if (!IPv4Text(f.value)) {
      LogLine(log, fmt::format("dnsmasq: subnet {} skipped: {} {} is not an IPv4 address", s.ID, f.name,
                               Quote(f.value)));
      return std::nullopt;
    }
  }
  int64_t prefix = s.Prefix >= 1 && s.Prefix <= 32 ? s.Prefix : 24;
  return pool{fmt::format("sub{}", s.ID), *IPv4Text(s.DHCPStart), *IPv4Text(s.DHCPEnd), netmaskFor(prefix),
              *IPv4Text(s.Address), "12h"};
}

}  // namespace

std::string netmaskFor(int64_t prefix) {
  int octets[4] = {0, 0, 0, 0};
  int64_t left = prefix < 0 ? 0 : prefix;
  for (int& o : octets) {
    if (left >= 8) {
      o = 255;
      left -= 8;
    } else if (left > 0) {
      o = 256 - (1 << (8 - static_cast<int>(left)));
      left = 0;
    }
  }
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

std::string DnsmasqDHCP(const store::Intent& in, const Inputs& inputs, const LogFn& log) {
  std::vector<pool> pools;
  for (const auto& s : in.LanSubnets) {
    if (!ServesDHCP(s)) continue;
    if (auto p = PoolFor(s, log)) pools.push_back(std::move(*p));
  }
  if (pools.empty()) return "";

  std::string out =
      "# rendered by brx — DHCP-only (port=0; AdGuard Home owns DNS on :53). Do not edit.\n"
      "port=0\n";
  out += fmt::format("interface={}\n", inputs.lan);
  out +=
      "bind-dynamic\n"
      "dhcp-authoritative\n"
      "dhcp-leasefile=/var/lib/brx/dnsmasq-dhcp.leases\n";
  for (const auto& p : pools) {
    out += fmt::format("dhcp-range=set:{},{},{},{},{}\n", p.tag, p.start, p.end, p.mask, p.lease);
    out += fmt::format("dhcp-option=tag:{},option:router,{}\n", p.tag, p.gw);
    out += fmt::format("dhcp-option=tag:{},option:dns-server,{}\n", p.tag, p.gw);
  }
  return out;
}

}  // namespace brx::render
