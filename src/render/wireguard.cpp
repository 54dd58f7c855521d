/*
 * Builds wg0.conf from the VPN identity and its enabled peers, and lists the remote subnets to
 * route into the tunnel. WireGuard checks the private key once and renders nothing if it is not a
 * WireGuard key. It then appends one PeerSection per enabled peer. A bad public key drops that
 * whole peer, while a bad name, endpoint or subnet drops only its own line, each with a log line.
 * WGRoutes reads the same peer list and subnet parsing without writing any log.
 */
#include "render/wireguard.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/displaytext.h"
#include "common/netaddr.h"
#include "render/values.h"

namespace brx::render {

namespace {

// Returns "" for a skipped peer so the caller can append without checking; each section begins
// with a blank line to separate it from the text before.
std::string PeerSection(const store::VPNPeer& p, const LogFn& log) {
  std::string who = fmt::format("wireguard: peer {}", Quote(p.Name));
  if (!IsWGKey(p.PublicKey)) {
    LogLine(log, fmt::format("{} skipped: public key {} is not a WireGuard key", who, Quote(p.PublicKey)));
    return "";
  }
  std::string out = "\n[Peer]\n";
  // The name only feeds a comment line, so a bad name costs the comment, not the peer.
  if (!Printable(p.Name))
    LogLine(log, fmt::format("{}: name has control characters; name comment left out", who));
  else
    out += fmt::format("# {}\n", p.Name);
  out += fmt::format("PublicKey = {}\n", p.PublicKey);
  if (!p.EndpointHost.empty()) {
    // The port must lie in 1 to 65535: host "vpn.example.org" with port 0 loses its Endpoint line,
    // but the peer is kept.
    if (!IsEndpointHost(p.EndpointHost) || p.EndpointPort < 1 || p.EndpointPort > 65535)
      LogLine(log, fmt::format("{}: endpoint {}:{} does not parse; left out", who, Quote(p.EndpointHost),
                               p.EndpointPort));
    else
      out += fmt::format("Endpoint = {}\n", net::JoinHostPort(p.EndpointHost, p.EndpointPort));
  }
  SubnetList subnets = SplitSubnets(p.RemoteSubnets);
  for (const auto& bad : subnets.bad)
    LogLine(log, fmt::format("{}: remote subnet {} does not parse; left out", who, Quote(bad)));
  // wg rejects an empty AllowedIPs line, so a peer with no subnets gets none.
  if (!subnets.ok.empty()) out += fmt::format("AllowedIPs = {}\n", fmt::join(subnets.ok, ","));
  // A keepalive of zero or below leaves the line out.
  if (p.Keepalive > 0) out += fmt::format("PersistentKeepalive = {}\n", p.Keepalive);
  return out;
}

}  // namespace

std::string WireGuard(const store::Intent& in, const LogFn& log) {
  const auto& id = in.VPNIdentity;
  // An identity that is off or has an empty key gives "" without a log line; only a key that is
  // present but malformed is logged.
  if (id.Enabled != 1 || id.PrivateKey.empty()) return "";
  if (!IsWGKey(id.PrivateKey)) {
    LogLine(log, "wireguard: the private key is not a WireGuard key; wg0.conf not rendered");
    return "";
  }
  std::string out = fmt::format(
      "# Rendered by brx. Do not hand-edit. Private key never displayed in UI/API.\n"
      "[Interface]\n"
      "PrivateKey = {}\n"
      "ListenPort = {}\n",
      id.PrivateKey, id.ListenPort);
  // Peers appear in the order of in.VPNPeers; disabled ones are skipped without a log line.
  for (const auto& p : in.VPNPeers)
    if (p.Enabled == 1) out += PeerSection(p, log);
  return out;
}

std::vector<std::string> WGRoutes(const store::Intent& in) {
  std::vector<std::string> out;
  if (in.VPNIdentity.Enabled != 1) return out;
  for (const auto& p : in.VPNPeers) {
    if (p.Enabled != 1) continue;
    // Only the parsed items are taken, and the bad ones are dropped here without a log line.
    auto subnets = SplitSubnets(p.RemoteSubnets).ok;
    out.insert(out.end(), subnets.begin(), subnets.end());
  }
  return out;
}

}  // namespace brx::render
