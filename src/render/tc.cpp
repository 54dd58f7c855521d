#include "render/tc.h"

#include <fmt/format.h>

#include <vector>

#include "common/displaytext.h"
#include "render/values.h"

namespace brx::render {

namespace {

constexpr int64_t kUnlimitedKbit = 1000000;

struct Cap {
  std::string host;  // parsed IPv4 address or prefix
  int64_t kbit;
};

struct Caps {
  std::vector<Cap> up;
  std::vector<Cap> down;
};

// The enabled per-host caps, in list order; a row whose host does not parse is logged once
// and dropped from both directions.
Caps CapsOf(const store::Intent& in, const LogFn& log) {
  Caps caps;
  for (const auto& b : in.BandwidthLimits) {
    if (b.Enabled != 1 || (b.UpKbit <= 0 && b.DownKbit <= 0)) continue;
    auto host = IPv4OrPrefixText(b.LanIP);
    if (!host) {
      LogLine(log, fmt::format("tc: bandwidth limit {} skipped: lan_ip {} is not an IPv4 address or prefix", b.ID,
                               Quote(b.LanIP)));
      continue;
    }
    if (b.UpKbit > 0) caps.up.push_back({*host, b.UpKbit});
    if (b.DownKbit > 0) caps.down.push_back({*host, b.DownKbit});
  }
  return caps;
}

// An HTB root with class 1:1 at rate and the default class 1:999 that may use all of it.
void HTBRoot(std::string& out, const char* dev, int64_t rate) {
  out += fmt::format("$TC qdisc add dev {} root handle 1: htb default 999\n", dev);
  out += fmt::format("$TC class add dev {} parent 1: classid 1:1 htb rate {}kbit\n", dev, rate);
  out += fmt::format("$TC class add dev {} parent 1:1 classid 1:999 htb rate {}kbit ceil {}kbit\n", dev, rate, rate);
}

// One capped host per class, numbered from first, matched on src or dst.
void CapClasses(std::string& out, const char* dev, const std::vector<Cap>& caps, int first, const char* match) {
  int n = first;
  for (const auto& c : caps) {
    out += fmt::format("$TC class add dev {} parent 1:1 classid 1:{} htb rate {}kbit ceil {}kbit\n", dev, n, c.kbit,
                       c.kbit);
    out += fmt::format("$TC filter add dev {} parent 1: protocol ip prio 1 u32 match ip {} {} flowid 1:{}\n", dev,
                       match, c.host, n);
    ++n;
  }
}

}  // namespace

std::string TC(const store::Intent& in, const Inputs& inputs, const LogFn& log) {
  std::string out =
      "#!/bin/sh\n"
      "# Rendered by brx. Applied by the pipeline. Idempotent.\n"
      "set -e\n"
      "TC=${TC:-tc}\n";
  out += fmt::format("WAN={}\nLAN={}\nIFB=ifb0\n", ShellWord(inputs.wan), ShellWord(inputs.lan));
  out +=
      "$TC qdisc del dev $WAN root 2>/dev/null || true\n"
      "$TC qdisc del dev $WAN ingress 2>/dev/null || true\n"
      "$TC qdisc del dev $LAN root 2>/dev/null || true\n"
      "$TC qdisc del dev $LAN ingress 2>/dev/null || true\n"
      "$TC qdisc del dev $IFB root 2>/dev/null || true\n"
      "$TC qdisc del dev wg0 root 2>/dev/null || true\n";

  const auto& sh = in.Shaping;
  if (sh.Enabled != 1) {
    out +=
        "# shaping disabled — qdiscs cleared, default pfifo_fast restored\n"
        "exit 0\n";
    return out;
  }
  int64_t up = sh.WanUpKbit;
  int64_t down = sh.WanDownKbit;
  bool fair = sh.Fairness == 1;
  Caps caps = CapsOf(in, log);
  const auto& upCaps = caps.up;
  const auto& downCaps = caps.down;

  // Upload of the whole site, on the WAN's egress.
  if (fair)
    out += fmt::format("$TC qdisc add dev $WAN root cake {} nat dual-srchost\n",
                       up >= 1 ? fmt::format("bandwidth {}kbit", up) : "unlimited");
  else if (up >= 1)
    HTBRoot(out, "$WAN", up);

  // Per-host upload: what LAN hosts send, redirected from the LAN's ingress to the IFB.
  if (!upCaps.empty()) {
    out +=
        "modprobe ifb numifbs=1 2>/dev/null || true\n"
        "ip link set dev $IFB up 2>/dev/null || true\n"
        "$TC qdisc add dev $LAN handle ffff: ingress\n"
        "$TC filter add dev $LAN parent ffff: protocol ip u32 match u32 0 0 action mirred egress redirect dev $IFB\n";
    HTBRoot(out, "$IFB", up >= 1 ? up : kUnlimitedKbit);
    CapClasses(out, "$IFB", upCaps, 10, "src");
  }

  // Download: what LAN hosts receive, on the LAN's egress.
  if (!downCaps.empty()) {
    HTBRoot(out, "$LAN", down >= 1 ? down : kUnlimitedKbit);
    if (fair) out += "$TC qdisc add dev $LAN parent 1:999 handle 999: cake unlimited dual-dsthost\n";
    CapClasses(out, "$LAN", downCaps, 50, "dst");
  } else if (fair && down > 0) {
    out += fmt::format("$TC qdisc add dev $LAN root cake bandwidth {}kbit dual-dsthost\n", down);
  }

  out += "$TC qdisc del dev wg0 root 2>/dev/null || true\n";
  if (sh.ShapeTunnel == 1)
    out += up < 1 ? std::string("$TC qdisc add dev wg0 root cake unlimited besteffort 2>/dev/null || true\n")
                  : fmt::format("$TC qdisc add dev wg0 root cake bandwidth {}kbit besteffort 2>/dev/null || true\n", up);
  out += "exit 0\n";
  return out;
}

}  // namespace brx::render
