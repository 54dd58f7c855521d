/*
 * Builds the fail-closed nft ruleset and its one-line log summary from a FailClosedInputs, which
 * FailClosedFor fills from the intent. The ruleset and the summary use the same IsIfaceName test
 * and the same consolePort fallback, so the log text matches what the ruleset opens.
 */
#include "render/failclosed.h"

#include <fmt/format.h>

#include "common/netaddr.h"
#include "common/strings.h"
#include "render/inputs.h"

namespace brx::render {

FailClosedInputs FailClosedFor(const store::Intent& in, const std::string& lanIface) {
  FailClosedInputs out;
  out.lan = lanIface;
  out.lanAddress = std::string(TrimSpace(in.Lan.Address));
  // The first listener whose Iface is "lan" sets the port, whatever its other fields hold. With
  // none, kConsolePort stays.
  for (const auto& l : in.MgmtListeners)
    if (l.Iface == "lan") {
      out.consolePort = l.Port;
      break;
    }
  return out;
}

namespace {

int64_t consolePort(const FailClosedInputs& in) {
  // A port of 0 or 70000 gives 443.
  return in.consolePort >= 1 && in.consolePort <= 65535 ? in.consolePort : kConsolePort;
}

}  // namespace

std::string FailClosedOpening(const FailClosedInputs& in) {
  if (!IsIfaceName(in.lan)) return "no interface answers (the LAN interface has no usable name)";
  return fmt::format("only the console (port {}) and SSH (port {}) answer on {}", consolePort(in), kSSHPort, in.lan);
}

std::string FailClosedRuleset(const FailClosedInputs& in) {
  const int64_t console = consolePort(in);
  // With the console on port 22, a single port is written instead of a set holding 22 twice.
  // Otherwise the result is an anonymous set such as { 22, 8443 }.
  const std::string ports =
      console == kSSHPort ? std::to_string(kSSHPort) : fmt::format("{{ {}, {} }}", kSSHPort, console);
  const std::string_view addr = TrimSpace(in.lanAddress);
  // An address that is not IPv4 leaves out the daddr match, so the accept covers any address
  // arriving on the LAN interface.
  const std::string daddr = net::ParseIPv4(addr) ? fmt::format("ip daddr {} ", addr) : std::string();

  std::string doc =
      "#!/usr/sbin/nft -f\n"
      "# Built into brx, loaded when neither the intent's ruleset nor a kept one would load: WAN input\n"
      "# is dropped, the console and SSH answer on the LAN, nothing is forwarded.\n"
      "flush ruleset\n"
      "\n"
      "table inet filter {\n"
      "    chain input {\n"
      "        type filter hook input priority filter; policy drop;\n"
      "        iif \"lo\" accept\n"
      "        ct state established,related accept\n";
  // Without a name nft takes as it is, no interface is trusted: the box stays closed.
  if (IsIfaceName(in.lan)) doc += fmt::format("        iifname \"{}\" {}tcp dport {} accept\n", in.lan, daddr, ports);
  doc +=
      "    }\n"
      "    chain forward {\n"
      "        type filter hook forward priority filter; policy drop;\n"
      "    }\n"
      "}\n";
  return doc;
}

}  // namespace brx::render
