#include "apply/applier.h"

#include <algorithm>
#include <filesystem>

#include "common/error.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "render/agh.h"
#include "render/iface.h"
#include "render/nftables.h"
#include "render/sysctl.h"
#include "render/tc.h"
#include "render/unbound.h"
#include "render/wireguard.h"

namespace brx::apply {

Applier::Applier(store::Store& st, Paths p, exec::Runner& runner) : St(st), P(std::move(p)), runner_(runner) {}

Applier::~Applier() {
  // Stop every waiting task first, then join them; a revert already running finishes.
  for (auto& t : timers_) t.thread.request_stop();
  timers_.clear();
}

Applier::RunOut Applier::run(const Ctx& ctx, std::vector<std::string> argv) {
  RunOut o;
  try {
    exec::Result r = runner_.Run(ctx, std::move(argv));
    o.ok = r.Ok();
    o.err = r.Describe();
    o.out = r.out + r.err;
    o.errOut = r.err;
  } catch (const std::exception& e) {
    o.ok = false;
    o.err = e.what();
  }
  return o;
}

bool Applier::reachabilityAffecting(std::string_view reason) {
  static constexpr const char* kWords[] = {"firewall", "nat",      "port_forward", "geoip", "mgmt",   "management",
                                           "panic",    "attack",   "vpn",          "rollback", "manual"};
  const std::string r = ToLowerASCII(reason);
  for (const char* w : kWords)
    if (r.find(w) != std::string::npos) return true;
  return false;
}

std::string Applier::firstHandle(std::string_view text) {
  static constexpr std::string_view kMarker = "# handle ";
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (auto m = line.find(kMarker); m != std::string_view::npos) return std::string(TrimSpace(line.substr(m + kMarker.size())));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "";
}

std::string Applier::metaVal(std::string_view key) {
  try {
    return St.GetMeta(key).value_or("");
  } catch (const std::exception&) {
    return "";
  }
}

std::string Applier::ifaceByMAC(const std::string& mac_in) {
  const std::string mac = ToLowerASCII(TrimSpace(mac_in));
  if (mac.empty()) return "";
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(P.SysClassNet, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto addr = fs::ReadFile(P.SysClassNet + "/" + n + "/address");
    if (addr && ToLowerASCII(TrimSpace(*addr)) == mac) return n;
  }
  return "";
}

Result Applier::Apply(const Ctx& ctx, const std::string& reason) { return pass(ctx, reason, true); }
Result Applier::ApplyInternal(const Ctx& ctx, const std::string& reason) { return pass(ctx, reason, false); }

Result Applier::pass(const Ctx& ctx, const std::string& reason, bool op) {
  std::lock_guard lk(mu_);

  store::Intent in = Wrap("read intent", [&] { return St.LoadIntent(ctx); });

  render::SetDataplaneIfaces(ifaceByMAC(metaVal("wan_mac")), ifaceByMAC(metaVal("lan_mac")));

  Rendered r;
  r.nft = render::Nftables(in, Log);
  r.unbound = render::Unbound(in, Log);
  r.sysctl = render::SysctlText(in);
  r.wg = render::WireGuard(in, Log);
  r.tc = render::TC(in, Log);
  std::vector<std::string> binds;
  if (!in.Lan.Address.empty()) binds.push_back(in.Lan.Address);
  for (const auto& s : in.LanSubnets)
    if (s.Enabled == 1 && !s.Address.empty()) binds.push_back(s.Address);
  render::AGHAuth auth;
  if (!DryRun && AGH && fs::Exists(P.AGHDataDir) && !P.AGHConfig.empty()) {
    try {
      auth = AGH->ConfigAuth(ctx);
      r.aghReady = true;
    } catch (const std::exception& e) {
      logf("agh credential: {}", e.what());
    }
  }
  r.agh = render::AGHConfig(in, binds, auth, Log);

  // Only root may read the data directory: rendered artefacts such as wg0.conf carry keys.
  fs::MakeDirs(P.Dir, 0700);
  fs::MakeDirs(P.RPZDir, 0755);

  const std::string staged = P.NftFile + ".staged";
  fs::WriteFileAtomic(staged, r.nft, 0644);

  if (!DryRun) {
    RunOut chk = run(ctx, {"nft", "-c", "-f", staged});
    if (!chk.ok) throw Error(fmt::format("nft validate failed (nothing applied): {}: {}", chk.err, chk.out));
  }

  // A dry run changes nothing on the box, so there is nothing to confirm or revert.
  const int64_t minutes = in.System.CommitConfirmMinutes;
  const bool confirmed = !(op && !DryRun && minutes > 0 && reachabilityAffecting(reason));

  int64_t snapID = 0;
  Wrap("snapshot", [&] {
    const std::string js = in.JSON();
    St.WithTx(ctx, [&](store::Tx& tx) {
      tx.Exec(
          "INSERT INTO config_snapshot(created_utc,label,intent_json,kind,confirmed,schema_version) "
          "VALUES(?,?,?,'apply',?,(SELECT CAST(value AS INTEGER) FROM schema_meta WHERE key='schema_version'))",
          {store::nowUTC(), reason, js, int64_t{confirmed ? 1 : 0}});
      snapID = tx.LastInsertRowID();
      if (!confirmed)
        tx.Exec("INSERT INTO schema_meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                {std::string(kPendingConfirmKey), std::to_string(snapID)});
    });
  });

  if (!DryRun) {
    applyAddressing(ctx, in);
    fs::WriteFileAtomic(P.NftFile, r.nft, 0644);
    RunOut load = run(ctx, {"nft", "-f", P.NftFile});
    if (!load.ok) throw Error(fmt::format("nft apply failed: {}: {}", load.err, load.out));
    serviceSteps(ctx, in, r, reason);
  }

  ++version_;
  try {
    St.WithTx(ctx, [&](store::Tx& tx) {
      tx.Exec("INSERT INTO schema_meta(key,value) VALUES('config_version',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
              {std::to_string(version_)});
    });
  } catch (const std::exception&) {
    // nothing reads it back; the pass stands
  }

  Result res{version_, snapID, confirmed, ""};
  if (!DryRun) {
    RunOut ls = run(ctx, {"nft", "-a", "list", "table", "inet", "filter"});
    if (ls.ok) res.NftGen = firstHandle(ls.out);
  }

  if (!confirmed) {
    armCommitConfirm(minutes, snapID);
    logf("commit-confirm armed: {} minute(s) to confirm snapshot {} or auto-revert", minutes, snapID);
  }
  return res;
}

}  // namespace brx::apply
