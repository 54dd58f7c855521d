#include "apply/applier.h"
#include "apply/refusal.h"
#include "apply/render_inputs.h"

#include <algorithm>
#include <cctype>

#include "common/error.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "render/agh.h"
#include "render/failclosed.h"
#include "render/nftables.h"
#include "render/sysctl.h"
#include "render/tc.h"
#include "render/unbound.h"
#include "render/wireguard.h"
#include "store/bind.h"
#include "store/meta.h"
#include "store/snapshots.h"

namespace brx::apply {

Applier::Applier(store::Store& st, Paths p, exec::Runner& runner)
    : St(st), P(std::move(p)), runner_(runner), cc_([this](uint64_t gen, std::stop_token stop) { onExpiry(gen, stop); }) {}

Applier::RunOut Applier::run(const Ctx& ctx, std::vector<std::string> argv, exec::OutputSink onOutput) {
  RunOut o;
  try {
    exec::Result r = runner_.Run(ctx.WithTimeout(std::chrono::duration_cast<Ctx::Clock::duration>(CommandTimeout)),
                                 exec::Cmd{std::move(argv), std::nullopt, std::move(onOutput)});
    o.ok = r.Ok();
    o.exited = r.status > 0 && r.signal == 0 && !r.cancelled;
    o.status = r.status;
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

namespace {

// The API's re-apply after a failed change follows a pass that may have stopped half-way.
constexpr std::string_view kAfterFailedPrefix = "rollback-after-failed-";

}  // namespace

Reason::Reason(std::string t)
    : text(std::move(t)),
      risky(Applier::reachabilityAffecting(text)),
      afterFailure(text.rfind(kAfterFailedPrefix, 0) == 0) {}

Reason Reason::AfterFailed(const Reason& failed) {
  return Reason(std::string(kAfterFailedPrefix) + failed.text, true, true);
}

Result Applier::Apply(const Ctx& ctx, const Reason& reason) {
  return pass(ctx, reason, true, reason.afterFailure ? Steps::kAll : Steps::kChanged);
}
Result Applier::ApplyInternal(const Ctx& ctx, const Reason& reason) {
  return pass(ctx, reason, false, reason.afterFailure ? Steps::kAll : Steps::kChanged);
}

std::vector<StepFailure> Applier::LastFailedSteps() {
  std::lock_guard lk(mu_);
  return lastFailed_;
}

Result Applier::pass(const Ctx& ctx, const Reason& reason, bool op, Steps steps) {
  std::lock_guard lk(mu_);
  return passLocked(ctx, reason, op, steps);
}

bool Applier::skip(std::string_view step, std::string_view input) const {
  return !fullPass_ && applied_.Unchanged(step, input);
}

bool Applier::skip(std::string_view step, std::string_view input, const std::string& path, std::string_view text) const {
  return !fullPass_ && applied_.Unchanged(step, input, path, text);
}

Applier::Rendered Applier::renderFor(const Ctx& ctx, const store::Intent& in) {
  Rendered r;
  r.inputs = inputs_;
  r.nft = render::Nftables(in, r.inputs, Log, &r.leftOut);
  r.unbound = render::Unbound(in, Log);
  r.sysctl = render::SysctlText(in);
  r.forwarding = render::ForwardingSysctl(in);
  r.wg = render::WireGuard(in, Log);
  r.tc = render::TC(in, r.inputs, Log);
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
  return r;
}

Result Applier::passLocked(const Ctx& ctx, const Reason& reason, bool op, Steps steps) {
  fullPass_ = steps == Steps::kAll;
  // The rules stay in the store: the snapshot text has them, and the AdGuard Home sync reads
  // them as it writes its request, so a large rule set is not held a second time as records.
  store::IntentForApply loaded = Wrap("read intent", [&] { return St.LoadIntentForApply(ctx); });
  const store::Intent& in = loaded.in;

  inputs_ = RenderInputs(St, P.SysClassNet, inputs_);
  const Rendered r = renderFor(ctx, in);
  const Addressing addressing = addressingFor(in, r.inputs);
  failClosed_ = render::FailClosedFor(in, r.inputs.lan);
  failClosedAddressing_ = addressing;

  // Only root may read the data directory: rendered artefacts such as wg0.conf carry keys.
  fs::MakeDirs(P.Dir, 0700);
  fs::MakeDirs(P.RPZDir, 0755);

  const std::string staged = P.NftFile + ".staged";
  fs::WriteFileAtomic(staged, r.nft, 0644);

  if (!DryRun) {
    RunOut chk = run(ctx, {"nft", "-c", "-f", staged});
    if (!chk.ok) {
      const std::string msg = fmt::format("nft validate failed (nothing applied): {}: {}", chk.err, chk.out);
      // Only nft's own verdict on the ruleset is the intent's fault; a check that could not
      // run (no descriptors, no memory, killed) says nothing about the ruleset.
      if (chk.exited) throw RulesetRefused(msg, ErrorKind::Refused);
      throw Error(msg);
    }
  }

  // A dry run changes nothing on the box, so there is nothing to confirm or revert.
  const int64_t minutes = reason.window >= 0 ? reason.window : in.System.CommitConfirmMinutes;
  const bool risky = op && !DryRun && minutes > 0 && reason.risky;

  // What awaits confirmation as the store has it, read with the snapshot so the two agree.
  // A pass on top of a pending change is not confirmed until that change is: its row waits
  // with the rest of the window.
  std::optional<CommitConfirm::Pending> pending;
  std::optional<CommitConfirm::Pending> armed;
  int64_t snapID = 0;
  Wrap("snapshot", [&] {
    const std::string js = std::move(loaded.json);
    St.WithTx(ctx, [&](store::Tx& tx) {
      pending = CommitConfirm::Load(tx);
      snapID = store::InsertSnapshot(tx, "apply", store::nowUTC(), reason.text, js, !risky && !pending);
      if (risky) {
        // Recorded with the row, so a pass cut short by a crash is still reverted at the
        // next start. A later risky change keeps the window's first revert target.
        const int64_t chosen = reason.window >= 0 ? reason.window : 0;
        armed = pending ? CommitConfirm::Pending{pending->first, snapID, pending->revertTo,
                                                 chosen > 0 ? chosen : pending->minutes}
                        : CommitConfirm::Pending{snapID, snapID, baselineBefore(tx, snapID), chosen};
        CommitConfirm::Save(tx, *armed);
      }
    });
  });
  bool confirmed = !risky && !pending;
  Result res;

  if (!DryRun) {
    try {
      fs::WriteFileAtomic(P.NftFile, r.nft, 0644);
      RunOut load = run(ctx, {"nft", "-f", P.NftFile});
      if (!load.ok) throw Error(fmt::format("nft apply failed: {}: {}", load.err, load.out));
    } catch (const std::exception&) {
      // A failed pass leaves the pending state as it found it.
      if (armed) restorePending(pending);
      throw;
    }
    noteRuleset(RulesetSource::kIntent, "", "");
    {
      std::lock_guard rl(rulesetMu_);
      leftOut_ = r.leftOut;
    }
    try {
      keepRuleset(P, r.nft, KeptPass{store::nowUTC(), addressing, r.forwarding});
    } catch (const std::exception& e) {
      logf("keeping the loaded ruleset FAILED: {}", e.what());
    }
    // Addresses only once the ruleset filters what reaches them.
    applyAddressing(ctx, addressing);
    res.FailedSteps = serviceSteps(ctx, in, r, reason.text);
    lastFailed_ = res.FailedSteps;
  }

  // An operator applied on top of the pending change, knowingly: that confirms it.
  if (op && !risky && pending && !DryRun) {
    Wrap("commit-confirm", [&] { St.WithTx(Ctx(), [&](store::Tx& tx) { CommitConfirm::ConfirmRows(tx, *pending); }); });
    cc_.Clear();
    confirmed = true;
    logf("commit-confirm: snapshot {} confirmed by the operator apply of snapshot {}", pending->snapshot, snapID);
  }

  ++version_;
  try {
    St.WithTx(ctx, [&](store::Tx& tx) {
      store::WriteMeta(tx, "config_version", std::to_string(version_));
      // A confirmed operator change after an auto-revert: the operator has moved on from it.
      if (op && !DryRun && !risky && !pending) store::DeleteMeta(tx, kLastRevertKey);
    });
  } catch (const std::exception&) {
    // nothing reads it back; the pass stands
  }

  res.Version = version_;
  res.SnapshotID = snapID;
  res.Confirmed = confirmed;
  if (!DryRun) {
    // Streamed: the table's sets can be far longer than the runner keeps, and only the
    // handle on its first line is wanted.
    std::string gen;
    exec::LineReader lines([&](std::string_view line) {
      if (gen.empty()) gen = firstHandle(line);
    });
    RunOut ls = run(ctx, {"nft", "-a", "list", "table", "inet", "filter"}, lines.Sink());
    lines.Finish();
    if (ls.ok) res.NftGen = gen;
  }

  // Every pass bounds the snapshots, so a change a second cannot fill the disk before the
  // nightly pass; what the window just armed needs is named by the store already.
  try {
    const auto pruned = store::BoundSnapshots(ctx, St, std::chrono::system_clock::now(), CommitConfirm::SnapshotsInUse);
    if (pruned.Removed() > 0) logf("{}", pruned.Describe(store::ReadSnapshotRetention(St)));
  } catch (const std::exception& e) {
    logf("snapshot retention failed: {}", e.what());
  }

  if (armed) {
    arm(*armed, minutes);
    logf("commit-confirm armed: {} minute(s) to confirm snapshot {} or auto-revert", minutes, snapID);
  }
  return res;
}

void Applier::noteRuleset(RulesetSource src, std::string error, std::string keptUTC) {
  std::lock_guard lk(rulesetMu_);
  if (rulesetState_.source != src || rulesetState_.sinceUTC.empty()) rulesetState_.sinceUTC = store::nowUTC();
  rulesetState_.source = src;
  rulesetState_.error = std::move(error);
  rulesetState_.keptUTC = std::move(keptUTC);
  ruleset_ = src;
}

Applier::RulesetState Applier::Ruleset() const {
  std::lock_guard lk(rulesetMu_);
  return rulesetState_;
}

std::vector<render::LeftOutRow> Applier::LeftOutRows() const {
  std::lock_guard lk(rulesetMu_);
  return leftOut_;
}

KeptLoad Applier::FallBackToKeptRuleset(const Ctx& ctx, const std::string& why) {
  std::lock_guard lk(mu_);
  const Ctx bounded = ctx.WithTimeout(std::chrono::duration_cast<Ctx::Clock::duration>(CommandTimeout));
  // A pass that never read the intent leaves only the interface found so far.
  if (!failClosedAddressing_) failClosed_.lan = inputs_.lan;
  KeptLoad k = loadFallbackRuleset(bounded, runner_, P, failClosed_);
  noteRuleset(k.source, why, k.pass ? k.pass->loadedUTC : "");
  logf("{}", k.line);
  if (k.source == RulesetSource::kFailClosed) {
    // The intent's addresses under it: the console answers on the LAN address, to mend the
    // intent. Forwarding is left as it is; the ruleset forwards nothing.
    if (failClosedAddressing_) applyAddressing(bounded, *failClosedAddressing_);
    return k;
  }
  if (k.source != RulesetSource::kKept) return k;
  if (!k.pass) {
    logf("the kept ruleset records no addresses (kept by an earlier release): only the ruleset is back");
    return k;
  }
  // The addresses the kept ruleset was made for, under it, then forwarding: the console
  // answers on the LAN again, to mend the intent.
  const Addressing& a = k.pass->addressing;
  applyAddressing(bounded, a);
  std::vector<std::string> fwd = {"sysctl", "-q", "-w"};
  for (const auto& [key, value] : k.pass->forwarding) fwd.push_back(key + "=" + value);
  if (fwd.size() > 3) {
    RunOut f = run(bounded, std::move(fwd));
    if (!f.ok) logf("sysctl forwarding FAILED: {}: {}", f.err, TrimSpace(f.out));
  }
  const auto joined = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : " ") + x;
    return out.empty() ? std::string("none") : out;
  };
  logf("the kept ruleset's addresses are up, as when it loaded at {}: {} on {}, {} on {}, default route {}",
       k.pass->loadedUTC, joined(a.lanAddrs), a.lan, joined(a.wanAddrs), a.wan,
       a.gateway.empty() ? std::string("none") : "via " + a.gateway);
  return k;
}

}  // namespace brx::apply
