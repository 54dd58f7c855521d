/*
 * Renders the whole nft ruleset from the intent in two passes. makePlan checks every intent value
 * nft would read, records each one it drops through Notes (log line, and a LeftOutRow for intent
 * rows), and stores what survives in a Plan. The write functions then print the inet filter table
 * (sets, IPv4 input and forward, IPv6 chains) and the ip nat table from that Plan, along with a
 * few flags read straight from the intent. LineWriter appends each indented line to one string
 * sized up front by estimatedSize.
 */
#include "render/nftables.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>
#include <optional>
#include <string_view>

#include "common/displaytext.h"
#include "common/netaddr.h"
#include "common/strings.h"

namespace brx::render {

namespace {

using store::Intent;

// Every logTap line sends matched packets to this one log group; only the prefix text tells them
// apart.
constexpr int kNflogGroup = 100;
constexpr std::string_view kTunnel = "wg0";
// Placed in front of the log on the catch-all lines. Packets beyond the rate skip the logging rule
// but still meet the chain's drop policy.
constexpr std::string_view kPolicyLimit = "limit rate 2000/second burst 500 packets ";
// nft refuses a timeout of 100000000 minutes or more.
constexpr int64_t kMaxTimeoutMinutes = 99999999;

// Indentation: table lines, set and chain headers, lines inside a set or chain.
constexpr int kTop = 0;
constexpr int kHead = 4;
constexpr int kRule = 8;

// Formats one line into the growing document.
class LineWriter {
 public:
  // Keeps only a reference, so doc must outlive the writer.
  explicit LineWriter(std::string& doc) : doc_(doc) {}

  // Braces meant for nft must be doubled in tmpl, because fmt reads single ones as fields: "set {}
  // {{" writes "set allow_v4 {".
  template <typename... T>
  void operator()(int indent, fmt::format_string<T...> tmpl, T&&... args) {
    doc_.append(static_cast<size_t>(indent), ' ');
    fmt::format_to(std::back_inserter(doc_), tmpl, std::forward<T>(args)...);
    doc_.push_back('\n');
  }

  // Direct access for text that is not one whole formatted line, such as a set's element list.
  std::string& doc() { return doc_; }

 private:
  std::string& doc_;
};

// Where the renderer says what it leaves out: every line to the log, and the intent's own
// rows among them by table and id.
class Notes {
 public:
  // Holds log by reference, so the LogFn passed to Nftables must outlive this Notes.
  explicit Notes(const LogFn& log) : log_(log) {}
  void line(const std::string& l) const {
    if (log_) log_(l);
  }
  void row(std::string_view table, int64_t id, std::string why, const std::string& l) {
    rows_.push_back({std::string(table), id, std::move(why)});
    line(l);
  }
  // Moves the rows out. Nftables calls this once, right after makePlan has recorded everything.
  std::vector<LeftOutRow> take() { return std::move(rows_); }

 private:
  const LogFn& log_;
  std::vector<LeftOutRow> rows_;
};

// An intent row a set element comes from.
struct RowRef {
  // Each call site passes a string literal, so a view can be kept without owning the text.
  std::string_view table;
  int64_t id = 0;
};

// logTap("brx-DROP wan-dns: ") gives: log prefix "brx-DROP wan-dns: " group 100.
std::string logTap(std::string_view prefix) { return fmt::format("log prefix \"{}\" group {}", prefix, kNflogGroup); }

std::string hostToCIDR(std::string_view s) {
  std::string out(s);
  if (out.find('/') == std::string::npos && out.find(':') == std::string::npos) out += "/32";
  return out;
}

// An entry of an IPv4 interval set: trimmed, and only when it parses as an IPv4 address or
// prefix. Anything else would make nft refuse the whole ruleset, so it is logged and left
// out; blank entries are skipped quietly.
// from: the row it comes from, when it comes from one.
std::optional<std::string> ipv4Element(std::string_view set, std::string_view raw, Notes& notes,
                                       std::optional<RowRef> from = std::nullopt) {
  auto s = TrimSpace(raw);
  if (s.empty()) return std::nullopt;
  if (!net::ParseAddrOrPrefix4(s)) {
    const std::string why = fmt::format("{} is not an IPv4 address or prefix", Quote(raw));
    // Entries tied to a row go both to the log and to leftOut. Feed entries with no row reach the
    // log only.
    if (from)
      notes.row(from->table, from->id, why,
                fmt::format("nftables: set {}: left out {} {}: {}", set, from->table, from->id, why));
    else
      notes.line(fmt::format("nftables: set {}: left out {} (not an IPv4 address or prefix)", set, Quote(raw)));
    return std::nullopt;
  }
  return std::string(s);
}

// The GeoIP feed's prefixes in feed order. Depending on Geoip.Mode, the chains use the set as an
// allow list or a deny list.
std::vector<std::string> geoipElements(const Intent& in, Notes& notes) {
  std::vector<std::string> out;
  out.reserve(in.GeoipCIDRs.size());
  for (const auto& c : in.GeoipCIDRs)
    if (auto e = ipv4Element("allow_v4", c, notes)) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> neverBlockElements(const Intent& in, Notes& notes) {
  std::vector<std::string> out;
  for (const auto& n : in.NeverBlocks)
    if (auto e = ipv4Element("never_block", n.CIDR, notes, RowRef{"never_block", n.ID})) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> manualBlockElements(const Intent& in, Notes& notes) {
  std::vector<std::string> out;
  out.reserve(in.BlockedIPs.size());
  for (const auto& b : in.BlockedIPs) {
    // Rows with any other Source are skipped without a note.
    if (b.Source != "manual") continue;
    if (auto e = ipv4Element("manual_block", b.Address, notes, RowRef{"blocked_ip", b.ID}))
      out.push_back(hostToCIDR(*e));
  }
  return out;
}

std::vector<std::string> threatOutElements(const Intent& in, Notes& notes) {
  std::vector<std::string> out;
  out.reserve(in.ThreatOutCIDRs.size());
  for (const auto& c : in.ThreatOutCIDRs)
    if (auto e = ipv4Element("threat_out", c, notes)) out.push_back(std::move(*e));
  return out;
}

std::vector<std::string> threatAllowElements(const Intent& in, Notes& notes) {
  std::vector<std::string> out;
  for (const auto& r : in.ThreatIPRules) {
    if (r.Enabled != 1 || r.Kind != "allow") continue;
    auto c = TrimSpace(r.CIDR);
    if (c.empty() || c.find(':') != std::string_view::npos) continue;  // IPv6 allows have no place here
    if (auto e = ipv4Element("threat_allow", c, notes, RowRef{"threat_ip_rule", r.ID})) out.push_back(hostToCIDR(*e));
  }
  return out;
}

// The same tests as ServesDHCP. Addresses are not parsed here; any subnet meeting them opens port
// 67 on the LAN.
bool anySubnetDHCP(const Intent& in) {
  for (const auto& s : in.LanSubnets)
    if (s.Enabled == 1 && s.DHCPEnabled == 1 && !s.Address.empty() && !s.DHCPStart.empty() && !s.DHCPEnd.empty())
      return true;
  return false;
}

// 0 and 70000 give nothing, and 443 gives 443.
std::optional<uint16_t> portNumber(int64_t p) {
  if (p < 1 || p > 65535) return std::nullopt;
  return static_cast<uint16_t>(p);
}

// "443" or "20000-20100" in the form nft reads, as the stored value is parsed.
std::optional<std::string> portsText(std::string_view s) {
  const auto r = net::ParsePortRange(s);
  if (!r) return std::nullopt;
  return r->Text();
}

// Returns the trimmed input text, not a reprint of the parsed address.
std::optional<std::string> ipv4Text(std::string_view s) {
  s = TrimSpace(s);
  if (!net::ParseIPv4(s)) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> ipv4OrPrefixText(std::string_view s) {
  s = TrimSpace(s);
  if (!net::ParseAddrOrPrefix4(s)) return std::nullopt;
  return std::string(s);
}

// A port forward whose every value nft can read.
struct Forward {
  int64_t id = 0;
  bool enabled = false;
  bool snatConsistent = false;
  std::string wanAddr, proto, wanPort, lanHost, lanPort;
};

// Each check stops at the first bad field, so the note names only that field and the whole row is
// left out. A missing WAN row gives an empty address, which is refused like a bad one. Disabled
// forwards are checked and kept too, because writeNAT prints their consistent-SNAT line.
std::optional<Forward> checkForward(const Intent& in, const store::PortForward& pf, Notes& notes) {
  auto refuse = [&](const std::string& why) -> std::optional<Forward> {
    notes.row("port_forward", pf.ID, why, fmt::format("nftables: port forward {} left out: {}", pf.ID, why));
    return std::nullopt;
  };
  Forward f;
  f.id = pf.ID;
  f.enabled = pf.Enabled == 1;
  f.snatConsistent = pf.SnatConsistent == 1;
  auto wanRow = in.WanByID(pf.WanIPID);
  std::string wan = wanRow ? wanRow->Address : "";
  auto wanAddr = ipv4Text(wan);
  if (!wanAddr) return refuse(fmt::format("WAN address {} is not an IPv4 address", Quote(wan)));
  f.wanAddr = *wanAddr;
  if (pf.Proto != "tcp" && pf.Proto != "udp") return refuse(fmt::format("protocol {} is not tcp or udp", Quote(pf.Proto)));
  f.proto = pf.Proto;
  auto wanPort = portsText(pf.WanPort);
  if (!wanPort) return refuse(fmt::format("wan_port {} is not a port or range", Quote(pf.WanPort)));
  f.wanPort = *wanPort;
  auto lanHost = ipv4Text(pf.LanHost);
  if (!lanHost) return refuse(fmt::format("lan_host {} is not an IPv4 address", Quote(pf.LanHost)));
  f.lanHost = *lanHost;
  auto lanPort = portsText(pf.LanPort);
  if (!lanPort) return refuse(fmt::format("lan_port {} is not a port or range", Quote(pf.LanPort)));
  f.lanPort = *lanPort;
  return f;
}

// A tunnel ACL rule: direction, and the source, destination and port parts of its line.
struct TunnelACL {
  bool inbound = false;
  std::string src;    // "ip saddr X " or ""
  std::string dst;    // address or prefix
  std::string ports;  // "", " meta l4proto P" or " P dport N"
};

std::optional<TunnelACL> checkACL(const store::VPNACL& a, Notes& notes) {
  auto refuse = [&](const std::string& why) -> std::optional<TunnelACL> {
    notes.row("vpn_acl", a.ID, why, fmt::format("nftables: tunnel ACL {} left out: {}", a.ID, why));
    return std::nullopt;
  };
  TunnelACL t;
  // Any direction other than "inbound" is treated as outbound.
  t.inbound = a.Direction == "inbound";
  if (!TrimSpace(a.SrcCIDR).empty()) {
    auto src = ipv4OrPrefixText(a.SrcCIDR);
    if (!src) return refuse(fmt::format("src_cidr {} is not an IPv4 prefix", Quote(a.SrcCIDR)));
    t.src = "ip saddr " + *src + " ";
  }
  // Unlike src, an empty dst_ip is refused, since the rule needs a destination.
  auto dst = ipv4OrPrefixText(a.DstIP);
  if (!dst) return refuse(fmt::format("dst_ip {} is not an IPv4 address", Quote(a.DstIP)));
  t.dst = *dst;
  // With protocol any, a dst_port is ignored and ports stays empty.
  if (a.Proto == "any") return t;
  if (a.Proto != "tcp" && a.Proto != "udp") return refuse(fmt::format("protocol {} is not tcp, udp or any", Quote(a.Proto)));
  if (TrimSpace(a.DstPort).empty()) {
    // "udp" alone is no complete match in nft; the protocol itself is what the row means.
    t.ports = " meta l4proto " + a.Proto;
    return t;
  }
  auto ports = portsText(a.DstPort);
  if (!ports) return refuse(fmt::format("dst_port {} is not a port or range", Quote(a.DstPort)));
  t.ports = fmt::format(" {} dport {}", a.Proto, *ports);
  return t;
}

struct Meter {
  std::string_view cls;  // "syn", "conn", "udp"
  int64_t rate = 0;
};

// Everything the chains print, worked out (and every refused value logged) once.
struct Plan {
  std::string wan, lan;
  std::vector<std::string> allowV4, neverBlock, manualBlock, threatOut, threatAllow;
  bool geoipActive = false;
  bool allowMode = false;
  bool bothDirections = false;
  std::string gate;  // GeoIP source gate in front of gated WAN accepts
  std::optional<uint16_t> lanListenerPort;
  std::optional<uint16_t> wanListenerPort;
  int64_t wanListenerRate = 0;
  std::optional<uint16_t> wgPort;
  std::optional<uint16_t> pairingPort;
  std::vector<Meter> meters;  // in rule order: SYN, connections, UDP
  int64_t blockMinutes = 0;
  std::vector<TunnelACL> acls;
  std::vector<Forward> forwards;
  std::optional<std::string> primaryWAN;
  std::optional<std::string> reflectionLanAddr;
  bool panic = false;
};

// Each block below reads only the intent and the notes, so their order affects only the order of
// log lines. A feature that is off produces no note. Only a value that is on but unusable is
// logged.
Plan makePlan(const Intent& in, const Inputs& inputs, Notes& notes) {
  Plan p;
  p.wan = inputs.wan;
  p.lan = inputs.lan;
  p.allowV4 = geoipElements(in, notes);
  p.neverBlock = neverBlockElements(in, notes);
  p.manualBlock = manualBlockElements(in, notes);
  p.threatOut = threatOutElements(in, notes);
  p.threatAllow = threatAllowElements(in, notes);

  // Active only with usable prefixes: an allow gate over an empty set would shut every
  // gated port.
  p.geoipActive = in.Geoip.Enabled == 1 && !p.allowV4.empty();
  p.allowMode = in.Geoip.Mode == "allow";
  p.bothDirections = p.geoipActive && in.Geoip.Direction == "both";
  // In allow mode this prefix is put in front of the pairing, WAN listener and port-forward
  // accepts. Deny mode leaves it empty and instead gets a drop rule in the forward chain.
  if (p.geoipActive && p.allowMode) p.gate = "ip saddr @allow_v4 ";

  // A missing or disabled LAN listener simply leaves its port closed.
  if (auto l = in.MgmtByIface("lan"); l && l->Enabled == 1) {
    p.lanListenerPort = portNumber(l->Port);
    if (!p.lanListenerPort)
      notes.line(fmt::format("nftables: LAN listener left closed: port {} is out of range", l->Port));
  }
  if (auto l = in.MgmtByIface("wan"); l && l->Enabled == 1) {
    // A rate of 0 new connections a minute admits nobody; nft refuses it, so the port stays shut.
    if (!portNumber(l->Port))
      notes.line(fmt::format("nftables: WAN listener left closed: port {} is out of range", l->Port));
    else if (l->RateLimit < 1)
      notes.line(fmt::format("nftables: WAN listener left closed: rate limit {} per minute", l->RateLimit));
    else {
      p.wanListenerPort = portNumber(l->Port);
      p.wanListenerRate = l->RateLimit;
    }
  }

  const auto& vpn = in.VPNIdentity;
  if (vpn.Enabled == 1) {
    p.wgPort = portNumber(vpn.ListenPort);
    if (!p.wgPort)
      notes.line(fmt::format("nftables: WireGuard port left closed: listen port {} is out of range", vpn.ListenPort));
  }
  // The pairing port is the one just above the tunnel listen port, and this does not check whether
  // the tunnel is enabled. 51820 gives 51821, while 65535 gives none and a note.
  if (in.PairingWindowOpen && vpn.ListenPort > 0) {
    p.pairingPort = vpn.ListenPort < 65535 ? portNumber(vpn.ListenPort + 1) : std::nullopt;
    if (!p.pairingPort)
      notes.line(
          fmt::format("nftables: pairing port left closed: listen port {} leaves no port above it", vpn.ListenPort));
  }

  const auto& at = in.Attack;
  if (at.Enabled == 1) {
    // The list order syn, conn, udp is kept because writeMeters prints meters in stored order.
    for (Meter m : {Meter{"syn", at.SynRate}, Meter{"conn", at.NewconnRate}, Meter{"udp", at.UDPRate}}) {
      // nft refuses a rate of 0; over-rate at 0 would block every source on its first packet.
      if (m.rate < 1)
        notes.line(fmt::format("nftables: {} meter left out: rate {} per second is not positive", m.cls, m.rate));
      else
        p.meters.push_back(m);
    }
    p.blockMinutes = at.AutoBlockMinutes;
    // -5 becomes 0 and 200000000 becomes 99999999, each with a note.
    if (p.blockMinutes < 0 || p.blockMinutes > kMaxTimeoutMinutes) {
      p.blockMinutes = p.blockMinutes < 0 ? 0 : kMaxTimeoutMinutes;
      notes.line(
          fmt::format("nftables: auto-block minutes {} out of range; using {}", at.AutoBlockMinutes, p.blockMinutes));
    }
  }

  // Disabled ACLs are skipped before checking, so they get no note.
  for (const auto& a : in.VPNACLs)
    if (a.Enabled == 1)
      if (auto t = checkACL(a, notes)) p.acls.push_back(std::move(*t));

  p.forwards.reserve(in.PortForwards.size());
  for (const auto& pf : in.PortForwards)
    if (auto f = checkForward(in, pf, notes)) p.forwards.push_back(std::move(*f));

  // With no primary WAN row this stays empty without a note, and writeNAT masquerades.
  if (auto w = in.PrimaryWAN()) {
    p.primaryWAN = ipv4Text(w->Address);
    if (!p.primaryWAN)
      notes.line(fmt::format("nftables: primary WAN address {} is not an IPv4 address; masquerading instead",
                             Quote(w->Address)));
  }
  // An empty LAN address quietly turns off only the reflection SNAT. The reflection DNAT lines in
  // writeNAT depend on NatReflection alone.
  if (in.System.NatReflection == 1 && !in.Lan.Address.empty()) {
    p.reflectionLanAddr = ipv4Text(in.Lan.Address);
    if (!p.reflectionLanAddr)
      notes.line(fmt::format("nftables: reflection SNAT left out: LAN address {} is not an IPv4 address",
                             Quote(in.Lan.Address)));
  }
  p.panic = in.System.PanicMode == 1;
  return p;
}

void writeIntervalSet(LineWriter& w, std::string_view name, const std::vector<std::string>& elements) {
  w(kHead, "set {} {{", name);
  w(kRule, "type ipv4_addr");
  w(kRule, "flags interval");
  // Entries may overlap (a manual block inside a blocked range, overlapping feeds); without
  // merging, one overlap makes nft refuse every later load.
  w(kRule, "auto-merge");
  if (!elements.empty()) {
    auto& doc = w.doc();
    doc.append(kRule, ' ');
    doc += "elements = { ";
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) doc += ", ";
      doc += elements[i];
    }
    doc += " }\n";
  }
  w(kHead, "}}");
}

// Filled at run time by the meters' add statements. Each entry lasts its own timeout, and the set
// holds at most 131072 addresses.
void writeDynamicSet(LineWriter& w, std::string_view name) {
  w(kHead, "set {} {{", name);
  w(kRule, "type ipv4_addr");
  w(kRule, "flags dynamic,timeout");
  w(kRule, "counter");
  w(kRule, "size 131072");
  w(kHead, "}}");
}

// Every set is declared whatever the plan holds, so each @set a chain names always exists.
void writeSets(LineWriter& w, const Intent& in, const Plan& p) {
  writeIntervalSet(w, "allow_v4", p.allowV4);
  if (in.Geoip.Enabled == 1 && p.allowV4.empty()) {
    w(kHead, "# GeoIP is enabled in intent but the last-good CIDR cache is empty:");
    w(kHead, "# the ruleset does not gate on an empty allowlist; refetching the country lists restores the gate.");
  }
  writeIntervalSet(w, "never_block", p.neverBlock);
  writeIntervalSet(w, "manual_block", p.manualBlock);
  writeIntervalSet(w, "threat_out", p.threatOut);
  writeIntervalSet(w, "threat_allow", p.threatAllow);
  writeDynamicSet(w, "dynb_syn");
  writeDynamicSet(w, "dynb_udp");
  writeDynamicSet(w, "dynb_conn");
}

void writePolicyLog(LineWriter& w, std::string_view prefix) { w(kRule, "{}{}", kPolicyLimit, logTap(prefix)); }

// The manual-block and auto-block drops of WAN sources, shared by input and forward.
void writeBlockDrops(LineWriter& w, const Plan& p) {
  // Only WAN sources are matched. The three dynb sets are filled by the rules writeMeters prints.
  w(kRule, "iifname \"{}\" ip saddr @manual_block {} drop", p.wan, logTap("brx-DROP manual-block: "));
  w(kRule, "iifname \"{}\" ip saddr @dynb_syn {} drop", p.wan, logTap("brx-DROP auto-block syn-flood: "));
  w(kRule, "iifname \"{}\" ip saddr @dynb_udp {} drop", p.wan, logTap("brx-DROP auto-block udp-flood: "));
  w(kRule, "iifname \"{}\" ip saddr @dynb_conn {} drop", p.wan, logTap("brx-DROP auto-block conn-flood: "));
}

// suffix keeps meter names apart between chains: input gets m_syn, and forward gets m_syn_brx.
void writeMeters(LineWriter& w, const Plan& p, std::string_view suffix) {
  w(kRule, "# auto-block meters (over-rate only): distinct set per class for reason attribution");
  for (const auto& m : p.meters) {
    // With rate 50 and blockMinutes 10, a source sending more than 50 new SYNs a second is added
    // to dynb_syn for 10 minutes, and that packet is dropped. From then on the block drops catch
    // it first.
    if (m.cls == "syn")
      w(kRule,
        "iifname \"{}\" ct state new tcp flags syn meter m_syn{} {{ ip saddr limit rate over {}/second }} add "
        "@dynb_syn {{ ip saddr timeout {}m }} {} drop",
        p.wan, suffix, m.rate, p.blockMinutes, logTap("brx-AUTO-BLOCK syn-flood: "));
    else if (m.cls == "conn")
      w(kRule,
        "iifname \"{}\" ct state new meter m_conn{} {{ ip saddr limit rate over {}/second }} add @dynb_conn {{ ip "
        "saddr timeout {}m }} {} drop",
        p.wan, suffix, m.rate, p.blockMinutes, logTap("brx-AUTO-BLOCK conn-flood: "));
    else
      w(kRule,
        "iifname \"{}\" ct state new meta l4proto udp meter m_udp{} {{ ip saddr limit rate over {}/second }} add "
        "@dynb_udp {{ ip saddr timeout {}m }} {} drop",
        p.wan, suffix, m.rate, p.blockMinutes, logTap("brx-AUTO-BLOCK udp-flood: "));
  }
}

void writeInput(LineWriter& w, const Intent& in, const Plan& p) {
  w(kHead, "chain input {{");
  w(kRule, "type filter hook input priority filter; policy drop;");
  // An accept here ends only this chain. input6 sits on the same hook and still judges IPv6
  // packets, just as it accepts IPv4 for this chain to judge.
  w(kRule, "meta nfproto ipv6 accept");
  w(kRule, "iif \"lo\" accept");
  w(kRule, "ct state established,related accept");
  w(kRule, "ct state invalid drop");
  // Traffic from any interface other than WAN and LAN, such as the tunnel, is accepted outright.
  // Everything below concerns those two interfaces only.
  w(kRule, "iifname != {{ \"{}\", \"{}\" }} accept", p.wan, p.lan);
  if (p.lanListenerPort) w(kRule, "iifname \"{}\" tcp dport {} accept", p.lan, *p.lanListenerPort);

  // When scoped, LAN DNS is accepted only from the allowed networks and is dropped with a log
  // otherwise; an empty list drops it for all LAN sources. Unscoped, both DNS ports are open to
  // the whole LAN.
  auto [scoped, allowed] = dnsScopedLAN(in);
  if (scoped) {
    for (const auto& net : allowed) {
      w(kRule, "iifname \"{}\" ip saddr {} udp dport 53 accept", p.lan, net);
      w(kRule, "iifname \"{}\" ip saddr {} tcp dport 53 accept", p.lan, net);
    }
    w(kRule, "iifname \"{}\" udp dport 53 {} drop", p.lan, logTap("brx-DROP dns-subnet-denied: "));
    w(kRule, "iifname \"{}\" tcp dport 53 {} drop", p.lan, logTap("brx-DROP dns-subnet-denied: "));
  } else {
    w(kRule, "iifname \"{}\" udp dport 53 accept", p.lan);
    w(kRule, "iifname \"{}\" tcp dport 53 accept", p.lan);
  }
  if (in.BlockPageEnabled) w(kRule, "iifname \"{}\" tcp dport 80 accept", p.lan);
  if (anySubnetDHCP(in)) w(kRule, "iifname \"{}\" udp dport 67 accept", p.lan);
  w(kRule, "iifname \"{}\" ip protocol icmp accept", p.lan);
  // Echo requests beyond 5 a second fall through to the later rules and the policy drop.
  w(kRule, "icmp type echo-request limit rate 5/second accept");
  if (p.wgPort) w(kRule, "iifname \"{}\" udp dport {} accept", p.wan, *p.wgPort);
  if (p.pairingPort)
    w(kRule, "iifname \"{}\" {}tcp dport {} ct state new limit rate 30/minute accept", p.wan, p.gate, *p.pairingPort);

  w(kRule, "# open-resolver guard: no DNS/DoT from WAN, for any source (before never_block)");
  w(kRule, "iifname \"{}\" udp dport 53 {} drop", p.wan, logTap("brx-DROP wan-dns: "));
  w(kRule, "iifname \"{}\" tcp dport 53 {} drop", p.wan, logTap("brx-DROP wan-dns: "));
  w(kRule, "iifname \"{}\" udp dport 853 {} drop", p.wan, logTap("brx-DROP wan-dot: "));
  w(kRule, "iifname \"{}\" tcp dport 853 {} drop", p.wan, logTap("brx-DROP wan-dot: "));

  w(kRule, "# WAN ingress: never_block first, then block sets, then meters");
  // A source accepted here skips the block drops, meters and listener limit below, whichever port
  // it targets.
  w(kRule, "iifname \"{}\" ip saddr @never_block accept", p.wan);
  writeBlockDrops(w, p);
  if (in.Attack.Enabled == 1) writeMeters(w, p, "");
  // This comes after the meters, so an over-rate source is blocked before the listener's
  // per-minute limit is counted.
  if (p.wanListenerPort)
    w(kRule, "iifname \"{}\" {}tcp dport {} ct state new limit rate {}/minute accept", p.wan, p.gate,
      *p.wanListenerPort, p.wanListenerRate);
  writePolicyLog(w, "brx-DROP input-policy: ");
  w(kHead, "}}");
}

// Printed inside the forward chain, after the LAN-to-WAN rules and before the port-forward
// accepts.
void writeTunnelForward(LineWriter& w, const Intent& in, const Plan& p) {
  if (in.VPNIdentity.Enabled != 1 || in.VPNPeers.empty()) return;
  w(kRule, "# WireGuard tunnel forwarding (per-peer ACL when acl_enabled=1)");
  bool aclMode = false;
  for (const auto& peer : in.VPNPeers) {
    if (peer.Enabled != 1) continue;
    // A peer with ACLs on prints nothing itself. The shared ACL accepts and the two closing drops
    // are printed once, after the loop, if any such peer exists.
    if (peer.AclEnabled != 0) {
      aclMode = true;
      continue;
    }
    // This pair is repeated for every peer without ACLs. Because it comes before the ACL rules,
    // these accepts decide tunnel-LAN traffic first.
    w(kRule, "iifname \"{}\" oifname \"{}\" accept", kTunnel, p.lan);
    w(kRule, "iifname \"{}\" oifname \"{}\" accept", p.lan, kTunnel);
  }
  if (!aclMode) return;
  for (const auto& a : p.acls) {
    if (a.inbound)
      w(kRule, "iifname \"{}\" {}ip daddr {}{} accept", kTunnel, a.src, a.dst, a.ports);
    else
      w(kRule, "oifname \"{}\" {}ip daddr {}{} accept", kTunnel, a.src, a.dst, a.ports);
  }
  w(kRule, "iifname \"{}\" {} drop", kTunnel, logTap("brx-DROP tunnel-acl-in: "));
  w(kRule, "oifname \"{}\" {} drop", kTunnel, logTap("brx-DROP tunnel-acl-out: "));
}

void writeForward(LineWriter& w, const Intent& in, const Plan& p) {
  w(kHead, "chain forward {{");
  w(kRule, "type filter hook forward priority filter; policy drop;");
  w(kRule, "meta nfproto ipv6 accept");
  w(kRule, "ct state established,related accept");
  w(kRule, "ct state invalid drop");
  // When MssClamp is 1, rewrites the MSS of forwarded SYNs to the route's MTU.
  if (in.System.MssClamp == 1) w(kRule, "tcp flags syn tcp option maxseg size set rt mtu");
  w(kRule, "iifname \"{}\" ip saddr @never_block accept", p.wan);
  writeBlockDrops(w, p);
  if (in.Attack.Enabled == 1) writeMeters(w, p, "_brx");
  // LAN clients cannot reach DNS over TLS outside. Plain DNS is redirected to the box in
  // prerouting instead.
  w(kRule, "iifname \"{}\" tcp dport 853 {} drop", p.lan, logTap("brx-DROP dot-bypass: "));
  w(kRule, "iifname \"{}\" udp dport 853 {} drop", p.lan, logTap("brx-DROP dot-bypass: "));
  // threat_allow is checked first, so an allowed address inside a threat_out range passes.
  if (in.ThreatEnabled) {
    w(kRule, "iifname \"{}\" oifname \"{}\" ip daddr @threat_allow accept", p.lan, p.wan);
    w(kRule, "iifname \"{}\" oifname \"{}\" ip daddr @threat_out counter {} drop", p.lan, p.wan,
      logTap("brx-DROP threat-ip: "));
  }
  // Egress GeoIP. In allow mode only listed destinations pass; in deny mode listed ones are
  // dropped and the rest accepted. Without both directions, LAN-to-WAN traffic is accepted
  // outright.
  if (p.bothDirections && p.allowMode) {
    w(kRule, "iifname \"{}\" oifname \"{}\" ip daddr @allow_v4 accept", p.lan, p.wan);
    w(kRule, "iifname \"{}\" oifname \"{}\" {} drop", p.lan, p.wan, logTap("brx-DROP geoip-egress: "));
  } else if (p.bothDirections) {
    w(kRule, "iifname \"{}\" oifname \"{}\" ip daddr @allow_v4 {} drop", p.lan, p.wan,
      logTap("brx-DROP geoip-egress: "));
    w(kRule, "iifname \"{}\" oifname \"{}\" accept", p.lan, p.wan);
  } else {
    w(kRule, "iifname \"{}\" oifname \"{}\" accept", p.lan, p.wan);
  }
  writeTunnelForward(w, in, p);
  // In deny mode, WAN sources in the list are dropped before the port-forward accepts. This
  // applies to forwarded traffic only.
  if (p.geoipActive && !p.allowMode)
    w(kRule, "iifname \"{}\" ip saddr @allow_v4 counter {} drop comment \"geoip-drop\"", p.wan,
      logTap("brx-DROP geoip: "));
  // Matches the LAN host and port because prerouting DNAT has already rewritten the destination by
  // the time forward sees the packet. Panic mode removes these accepts and the DNAT lines
  // together.
  if (!p.panic)
    for (const auto& f : p.forwards)
      if (f.enabled)
        w(kRule, "iifname \"{}\" {}ip daddr {} {} dport {} ct state new accept", p.wan, p.gate, f.lanHost, f.proto,
          f.lanPort);
  writePolicyLog(w, "brx-DROP forward-policy: ");
  w(kHead, "}}");
}

void writeIPv6(LineWriter& w, const Intent& in, const Plan& p) {
  const std::string blockLog = std::string(kPolicyLimit) + logTap("brx-DROP ipv6-blocked: ");
  // Block mode prints each chain on one line. IPv6 is admitted only from loopback, established
  // flows and interfaces other than WAN and LAN; everything else is logged at the policy rate and
  // dropped.
  if (in.System.IPv6Mode == "block") {
    w(kHead,
      "chain input6  {{ type filter hook input  priority filter; policy drop; meta nfproto ipv4 accept; iif \"lo\" "
      "accept; ct state established,related accept; iifname != {{ \"{}\", \"{}\" }} accept; {}; }}",
      p.wan, p.lan, blockLog);
    w(kHead, "chain forward6 {{ type filter hook forward priority filter; policy drop; meta nfproto ipv4 accept; {}; }}",
      blockLog);
    return;
  }
  w(kHead, "chain input6 {{");
  w(kRule, "type filter hook input priority filter; policy drop;");
  w(kRule, "meta nfproto ipv4 accept");
  w(kRule, "iif \"lo\" accept");
  w(kRule, "ct state established,related accept");
  w(kRule, "ct state invalid drop");
  w(kRule, "iifname != {{ \"{}\", \"{}\" }} accept", p.wan, p.lan);
  if (p.lanListenerPort) w(kRule, "iifname \"{}\" tcp dport {} accept", p.lan, *p.lanListenerPort);
  w(kRule, "iifname \"{}\" udp dport 53 accept", p.lan);
  w(kRule, "iifname \"{}\" tcp dport 53 accept", p.lan);
  w(kRule, "iifname \"{}\" udp dport 53 {} drop", p.wan, logTap("brx-DROP wan-dns6: "));
  w(kRule, "iifname \"{}\" tcp dport 53 {} drop", p.wan, logTap("brx-DROP wan-dns6: "));
  w(kRule, "iifname \"{}\" udp dport 853 {} drop", p.wan, logTap("brx-DROP wan-dot6: "));
  w(kRule, "iifname \"{}\" tcp dport 853 {} drop", p.wan, logTap("brx-DROP wan-dot6: "));
  // Neighbour and router discovery are accepted from any interface; IPv6 cannot resolve neighbours
  // without them.
  w(kRule,
    "icmpv6 type {{ echo-request, nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, nd-router-advert }} "
    "accept");
  writePolicyLog(w, "brx-DROP ipv6-input-policy: ");
  w(kHead, "}}");

  w(kHead, "chain forward6 {{");
  w(kRule, "type filter hook forward priority filter; policy drop;");
  w(kRule, "meta nfproto ipv4 accept");
  w(kRule, "ct state established,related accept");
  w(kRule, "ct state invalid drop");
  // There is no IPv6 DNS redirect, so LAN DNS and DoT headed out over IPv6 are dropped instead.
  w(kRule, "iifname \"{}\" oifname \"{}\" udp dport 53 {} drop", p.lan, p.wan, logTap("brx-DROP ipv6-dns-bypass: "));
  w(kRule, "iifname \"{}\" oifname \"{}\" tcp dport 53 {} drop", p.lan, p.wan, logTap("brx-DROP ipv6-dns-bypass: "));
  w(kRule, "iifname \"{}\" oifname \"{}\" udp dport 853 {} drop", p.lan, p.wan, logTap("brx-DROP ipv6-dot-bypass: "));
  w(kRule, "iifname \"{}\" oifname \"{}\" tcp dport 853 {} drop", p.lan, p.wan, logTap("brx-DROP ipv6-dot-bypass: "));
  w(kRule, "iifname \"{}\" oifname \"{}\" accept", p.lan, p.wan);
  writePolicyLog(w, "brx-DROP ipv6-forward-policy: ");
  w(kHead, "}}");
}

void writeNAT(LineWriter& w, const Intent& in, const Plan& p) {
  const bool reflection = in.System.NatReflection == 1;
  w(kTop, "table ip nat {{");
  w(kHead, "chain prerouting {{");
  w(kRule, "type nat hook prerouting priority dstnat;");
  // Only port forwards are left out in panic mode; the LAN DNS redirect stays.
  if (!p.panic) {
    for (const auto& f : p.forwards) {
      if (!f.enabled) continue;
      w(kRule, "iifname \"{}\" ip daddr {} {} dport {} counter {} dnat to {}:{} comment \"pf-{}\"", p.wan, f.wanAddr,
        f.proto, f.wanPort, logTap("brx-DNAT published: "), f.lanHost, f.lanPort, f.id);
      // Reflection: LAN clients that reach a forward through its WAN address are sent to the same
      // LAN host.
      if (reflection)
        w(kRule, "iifname \"{}\" ip daddr {} {} dport {} dnat to {}:{}", p.lan, f.wanAddr, f.proto, f.wanPort, f.lanHost,
          f.lanPort);
    }
  }
  // Every LAN DNS query, whatever server it names, is redirected to port 53 on the box itself.
  w(kRule, "iifname \"{}\" udp dport 53 redirect to :53", p.lan);
  w(kRule, "iifname \"{}\" tcp dport 53 redirect to :53", p.lan);
  w(kHead, "}}");

  w(kHead, "chain postrouting {{");
  w(kRule, "type nat hook postrouting priority srcnat;");
  // Printed before the general WAN rule, so the LAN host's outbound traffic leaves from the
  // forward's WAN address.
  for (const auto& f : p.forwards)
    if (f.snatConsistent) w(kRule, "oifname \"{}\" ip saddr {} snat to {}", p.wan, f.lanHost, f.wanAddr);
  // Reflected connections are source-NATed to the LAN address, so the LAN host's replies come back
  // through the box instead of going straight to the client.
  if (p.reflectionLanAddr)
    for (const auto& f : p.forwards)
      if (f.enabled)
        w(kRule, "iifname \"{}\" ip daddr {} {} dport {} snat to {}", p.lan, f.lanHost, f.proto, f.lanPort,
          *p.reflectionLanAddr);
  if (p.primaryWAN)
    w(kRule, "oifname \"{}\" snat to {}", p.wan, *p.primaryWAN);
  else
    w(kRule, "oifname \"{}\" masquerade", p.wan);
  w(kHead, "}}");
  w(kTop, "}}");
}

// Only a reserve hint: a low estimate just means the string grows.
size_t estimatedSize(const Intent& in) {
  return 16384 + 20 * (in.GeoipCIDRs.size() + in.BlockedIPs.size() + in.ThreatOutCIDRs.size() + in.NeverBlocks.size()) +
         400 * in.PortForwards.size() + 120 * in.VPNACLs.size();
}

}  // namespace

std::string lanNetCIDR(const std::string& address, int64_t prefix) {
  std::optional<net::IPv4> a = net::ParseIPv4(address);
  if (!a) {
    auto v6 = net::ParseIPv6(address);
    if (!v6) return "";
    const auto& b = v6->b;
    for (int i = 0; i < 10; ++i)
      if (b[i] != 0) return "";
    if (b[10] != 0xff || b[11] != 0xff) return "";
    a = net::IPv4{uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | uint32_t{b[15]}};
  }
  int bits = prefix < 1 || prefix > 32 ? 24 : static_cast<int>(prefix);
  net::Prefix4 net{*a, bits};
  return fmt::format("{}/{}", net.First().String(), bits);
}

// Scoping turns on when any enabled subnet has DNSDeny 1. The allowed list is then the main LAN
// network plus every enabled subnet with DNSDeny 0, skipping any address that gives no network.
std::pair<bool, std::vector<std::string>> dnsScopedLAN(const Intent& in) {
  bool on = false;
  for (const auto& s : in.LanSubnets)
    if (s.Enabled == 1 && s.DNSDeny == 1) on = true;
  if (!on) return {false, {}};
  std::vector<std::string> allowed;
  if (auto n = lanNetCIDR(in.Lan.Address, in.Lan.Prefix); !n.empty()) allowed.push_back(std::move(n));
  for (const auto& s : in.LanSubnets) {
    if (s.Enabled != 1 || s.DNSDeny != 0 || s.Address.empty()) continue;
    if (auto n = lanNetCIDR(s.Address, s.Prefix); !n.empty()) allowed.push_back(std::move(n));
  }
  return {true, std::move(allowed)};
}

// makePlan runs before any text exists, so every note is logged first. When leftOut is not null,
// it is replaced rather than appended to.
std::string Nftables(const Intent& in, const Inputs& inputs, const LogFn& log, std::vector<LeftOutRow>* leftOut) {
  Notes notes(log);
  Plan p = makePlan(in, inputs, notes);
  if (leftOut) *leftOut = notes.take();
  std::string doc;
  doc.reserve(estimatedSize(in));
  LineWriter w(doc);
  w(kTop, "#!/usr/sbin/nft -f");
  w(kTop, "# Rendered by brx from intent. Do not hand-edit; the daemon owns this ruleset.");
  // flush ruleset empties every table when the file loads, so this document replaces the whole
  // ruleset.
  w(kTop, "flush ruleset");
  w(kTop, "");
  w(kTop, "table inet filter {{");
  writeSets(w, in, p);
  writeInput(w, in, p);
  writeForward(w, in, p);
  writeIPv6(w, in, p);
  w(kTop, "}}");
  w(kTop, "");
  writeNAT(w, in, p);
  return doc;
}

}  // namespace brx::render
