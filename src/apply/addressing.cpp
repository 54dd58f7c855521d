// Interface addressing: the IPv4 addresses of WAN and LAN follow the intent, and the
// default route goes through the primary WAN gateway.
#include <algorithm>
#include <sstream>

#include "apply/applier.h"
#include "common/strings.h"

namespace brx::apply {

namespace {

std::string cidr(const std::string& addr, int64_t prefix, int64_t def = 24) {
  if (addr.find('/') != std::string::npos) return addr;
  return addr + "/" + std::to_string(prefix >= 1 && prefix <= 32 ? prefix : def);
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> wantWANAddrs(const store::Intent& in) {
  std::vector<std::string> out;
  for (const auto& w : in.WanIPs)
    if (!w.Address.empty()) out.push_back(cidr(w.Address, w.Prefix));
  return out;
}

std::vector<std::string> wantLANAddrs(const store::Intent& in) {
  std::vector<std::string> out;
  if (!in.Lan.Address.empty()) out.push_back(cidr(in.Lan.Address, in.Lan.Prefix));
  for (const auto& s : in.LanSubnets) {
    // Disabled, blank and primary subnets are left out; a subnet whose address and prefix already
    // appear, the Lan address included, is added once.
    if (s.Enabled != 1 || s.Address.empty() || s.IsPrimary == 1) continue;
    std::string c = cidr(s.Address, s.Prefix);
    if (!contains(out, c)) out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> Applier::currentAddrs(const Ctx& ctx, const std::string& name) {
  RunOut r = run(ctx, {"ip", "-4", "-o", "addr", "show", "dev", name});
  std::vector<std::string> out;
  // A failed command gives an empty list, which makes syncIface treat every wanted address as
  // missing and delete nothing.
  if (!r.ok) return out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    for (size_t i = 0; i + 1 < f.size(); ++i)
      if (f[i] == "inet") out.push_back(f[i + 1]);
  }
  return out;
}

bool Applier::syncIface(const Ctx& ctx, const std::string& name, const std::vector<std::string>& want) {
  // An empty wanted list leaves the interface untouched, its current addresses included, and
  // counts as success.
  if (want.empty()) return true;
  if (!run(ctx, {"ip", "link", "show", name}).ok) {
    logf("addressing: {} absent, skipped", name);
    return false;
  }
  bool ok = true;
  const std::vector<std::string> cur = currentAddrs(ctx, name);
  for (const auto& a : want) {
    if (contains(cur, a)) continue;
    RunOut r = run(ctx, {"ip", "addr", "add", a, "dev", name});
    ok = ok && r.ok;
    if (!r.ok)
      logf("addressing: add {} dev {}: {}: {}", a, name, r.err, TrimSpace(r.out));
    else
      logf("addressing: added {} to {}", a, name);
  }
  for (const auto& a : cur) {
    if (contains(want, a)) continue;
    RunOut r = run(ctx, {"ip", "addr", "del", a, "dev", name});
    ok = ok && r.ok;
    if (!r.ok)
      logf("addressing: del {} dev {}: {}: {}", a, name, r.err, TrimSpace(r.out));
    else
      logf("addressing: removed {} from {} (not in intent)", a, name);
  }
  // The sysctl and link-up run even after a failed add or delete, because ok sits on the right of
  // && and the command runs first.
  ok = run(ctx, {"sysctl", "-qw", "net.ipv4.conf." + name + ".arp_notify=1"}).ok && ok;
  ok = run(ctx, {"ip", "link", "set", name, "up"}).ok && ok;
  return ok;
}

Addressing addressingFor(const store::Intent& in, const render::Inputs& ifs) {
  Addressing a{ifs.wan, ifs.lan, wantWANAddrs(in), wantLANAddrs(in), ""};
  if (auto p = in.PrimaryWAN()) a.gateway = p->Gateway;
  return a;
}

void Applier::applyAddressing(const Ctx& ctx, const Addressing& a) {
  // Everything the step brings about, so an unchanged one runs no program at all.
  std::string input = a.wan + "\n" + a.lan + "\n" + a.gateway + "\n";
  for (const auto* list : {&a.wanAddrs, &a.lanAddrs}) {
    for (const auto& addr : *list) input += addr + " ";
    input += "\n";
  }
  if (skip("addressing", input)) return;
  // The record is dropped before any change, so a pass that fails part way is not skipped next
  // time.
  applied_.Forget("addressing");

  bool ok = syncIface(ctx, a.wan, a.wanAddrs);
  ok = syncIface(ctx, a.lan, a.lanAddrs) && ok;

  if (!a.gateway.empty()) {
    // A missing WAN link ends the step without recording it, so the next pass tries again.
    if (!run(ctx, {"ip", "link", "show", a.wan}).ok) return;
    RunOut r = run(ctx, {"ip", "route", "replace", "default", "via", a.gateway, "dev", a.wan});
    if (!r.ok) {
      logf("default route via {} dev {}: {}: {}", a.gateway, a.wan, r.err, TrimSpace(r.out));
      return;
    }
  }
  // Recorded only when both interfaces synced and the default route, if one is wanted, was set.
  if (ok) applied_.Done("addressing", input);
}

}  // namespace brx::apply
