#include "render/sysctl.h"

namespace brx::render {

namespace {

// A conntrack table smaller than this starves a busy box; such values mean "not set".
int64_t conntrackMax(int64_t configured) { return configured < 4096 ? 262144 : configured; }

bool forwardingKey(const std::string& key) {
  return key == "net.ipv4.ip_forward" || key == "net.ipv6.conf.all.forwarding" ||
         key == "net.ipv6.conf.default.forwarding";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Sysctl(const store::Intent& in) {
  bool v6Blocked = in.System.IPv6Mode == "block";
  std::vector<std::pair<std::string, std::string>> kv = {
      {"net.ipv4.ip_forward", "1"},
      {"net.ipv4.tcp_syncookies", in.Attack.SynCookies == 1 ? "1" : "0"},
      {"net.ipv4.conf.all.rp_filter", "2"},
      {"net.netfilter.nf_conntrack_max", std::to_string(conntrackMax(in.System.ConntrackMax))},
      {"net.netfilter.nf_conntrack_acct", "1"},
      {"net.ipv4.conf.all.arp_notify", "1"},
      {"net.ipv4.conf.default.arp_notify", "1"},
      {"net.ipv6.conf.all.forwarding", v6Blocked ? "0" : "1"},
  };
  if (v6Blocked) kv.emplace_back("net.ipv6.conf.default.forwarding", "0");
  // Room for a burst of connections to the management and block-page servers, which ask for
  // this accept queue: past the kernel's 4096 a full queue drops new SYNs, and a fresh client
  // then waits a second for its retry.
  kv.emplace_back("net.core.somaxconn", std::to_string(kAcceptQueue));
  kv.emplace_back("net.ipv4.tcp_max_syn_backlog", std::to_string(kAcceptQueue));
  return kv;
}

std::vector<std::pair<std::string, std::string>> ForwardingSysctl(const store::Intent& in) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& kv : Sysctl(in))
    if (forwardingKey(kv.first)) out.push_back(std::move(kv));
  return out;
}

std::string SysctlText(const store::Intent& in) {
  std::string out = "# Rendered by brx. Do not hand-edit.\n";
  out += "# Forwarding is not set here: brx sets it once its ruleset is loaded, never before:\n";
  for (const auto& [k, v] : ForwardingSysctl(in)) out += "#   " + k + " = " + v + "\n";
  for (const auto& [k, v] : Sysctl(in))
    if (!forwardingKey(k)) out += k + " = " + v + "\n";
  return out;
}

}  // namespace brx::render
