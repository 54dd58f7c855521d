// The service steps of a pass, after the ruleset is loaded. None of them ends the pass:
// each logs its failure and the next step runs.
#include "apply/services.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "apply/applier.h"
#include "apply/render_inputs.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "common/strings.h"
#include "render/dnsmasq.h"
#include "render/timesyncd.h"
#include "render/updates.h"
#include "render/wireguard.h"

namespace brx::apply {

namespace {

// Writes and reports success; the steps that ignore the result just drop it.
bool tryWrite(const std::string& path, const std::string& text, mode_t mode, std::string* err = nullptr) {
  // Turns a thrown write error into false and leaves its message in err when err is given; the
  // mode goes straight through to the atomic write.
  try {
    fs::WriteFileAtomic(path, text, mode);
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

// Errors are dropped here: a directory that could not be made shows up as the failed write that
// follows it, and the caller reports that.
void tryMakeDirs(const std::string& path, mode_t mode) {
  try {
    fs::MakeDirs(path, mode);
  } catch (const std::exception&) {
  }
}

}  // namespace

// The same switch always yields the same bytes, so stepSSHDropIn can compare the file on disk with
// this text to decide whether to write. Password and keyboard-interactive authentication both
// follow the switch, while root login is yes either way.
std::string SSHDropIn(bool password_login) {
  const char* yn = password_login ? "yes" : "no";
  return std::string("# Managed by corvane (brx). Toggle: 'SSH password login on/off'.\n") +
         "# Root is intentionally NOT restricted here \xE2\x80\x94 PermitRootLogin stays 'yes' so\n" +
         "# root SSH with a password works whenever password login is on (default on).\n" +
         "PasswordAuthentication " + yn + "\n" + "KbdInteractiveAuthentication " + yn + "\n" + "PermitRootLogin yes\n";
}

// Sysctl runs first in every pass, so forwarding follows the ruleset just loaded. WireGuard and
// shaping run last whether or not the service-manager steps are held. The collected failures are
// handed back, and the exchange leaves failed_ empty.
std::vector<StepFailure> Applier::serviceSteps(const Ctx& ctx, const store::Intent& in, const Rendered& r,
                                              const std::string& reason) {
  failed_.clear();
  stepSysctl(ctx, r);
  // While held, the pass only records what the later run must do. heldFull_ stays true once any
  // held pass was full, and a kept reason that mentions reconcile is not replaced. Forgetting
  // timesync, unbound and dhcp makes them run whole later instead of being skipped. The
  // periodic-update file is still written, since that step only writes a file.
  if (holdServices_) {
    held_ = true;
    heldFull_ = heldFull_ || fullPass_;
    if (heldReason_.find("reconcile") == std::string::npos) heldReason_ = reason;
    for (const char* step : {"timesync", "unbound", "dhcp"}) applied_.Forget(step);
    stepAptPeriodic(in);
  } else {
    serviceManagerSteps(ctx, in, r, reason);
  }
  applyWireGuard(ctx, in, r.wg);
  stepShaping(ctx, r);
  return std::exchange(failed_, {});
}

// The periodic-update drop-in sits among them only to keep the steps' order.
void Applier::serviceManagerSteps(const Ctx& ctx, const store::Intent& in, const Rendered& r, const std::string& reason) {
  stepTimesync(ctx, in);
  stepAptPeriodic(in);
  stepSSHDropIn(ctx, in);
  stepUnbound(ctx, r);
  stepAdGuardHome(ctx, in, r, reason);
  stepDHCP(ctx, in, r);
}

// systemctl's exit status for a unit it has not loaded (LSB "program is not installed").
constexpr int kSystemctlNoSuchUnit = 5;

// Only a systemctl exit with status 5 counts as a missing unit; any other failure returns false
// and is left to the caller. The log line appears once per step for the life of the process. The
// step is forgotten each time, so it is never recorded as applied, and callers return without a
// step failure, so it never enters the failure list.
bool Applier::unitMissing(const char* step, std::string_view unit, const RunOut& o) {
  if (!o.exited || o.status != kSystemctlNoSuchUnit) return false;
  if (missingUnits_.emplace(step).second)
    logf("{}: the unit {} is not on this box; the step is left out until brx restarts", step, unit);
  applied_.Forget(step);
  return true;
}

// Maps the step names used in failure records back to their methods; an unknown name does nothing.
void Applier::runStep(const Ctx& ctx, std::string_view step, const store::Intent& in, const Rendered& r,
                      const std::string& reason) {
  if (step == "sysctl") stepSysctl(ctx, r);
  else if (step == "timesync") stepTimesync(ctx, in);
  else if (step == "updates") stepAptPeriodic(in);
  else if (step == "ssh") stepSSHDropIn(ctx, in);
  else if (step == "unbound") stepUnbound(ctx, r);
  else if (step == "adguardhome") stepAdGuardHome(ctx, in, r, reason);
  else if (step == "dhcp") stepDHCP(ctx, in, r);
  else if (step == "wireguard") applyWireGuard(ctx, in, r.wg);
  else if (step == "shaping") stepShaping(ctx, r);
}

// With nothing failed, or while service steps are held, the last failures come back untouched.
// Otherwise each failed step runs once, in the order it first failed, even when it recorded
// several failures (adguardhome can record both a write and a reload failure). The steps run
// against freshly loaded intent and inputs, and this retry's failures replace the list.
std::vector<StepFailure> Applier::RetryFailedSteps(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  if (lastFailed_.empty() || holdServices_) return lastFailed_;
  std::vector<std::string> steps;
  for (const auto& f : lastFailed_)
    if (std::find(steps.begin(), steps.end(), f.step) == steps.end()) steps.push_back(f.step);
  const store::Intent in = Wrap("read intent", [&] { return St.LoadIntent(ctx, store::IntentRules::LeftOut); });
  inputs_ = RenderInputs(St, P.SysClassNet, inputs_);
  const Rendered r = renderFor(ctx, in);
  // A failed step has forgotten what it applied, so it runs whole; the others stay as they are.
  fullPass_ = false;
  failed_.clear();
  for (const auto& step : steps) runStep(ctx, step, in, r, "step retry");
  lastFailed_ = std::exchange(failed_, {});
  return lastFailed_;
}

void Applier::HoldServiceSteps() {
  std::lock_guard lk(mu_);
  holdServices_ = true;
}

// The hold is lifted first, so later passes run their service-manager steps even when nothing was
// held. The held state is reset before any work, so a throw while loading intent drops the held
// run and is only logged. Only the service-manager steps run here, because sysctl, WireGuard and
// shaping already ran in the held pass.
void Applier::RunHeldServiceSteps(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  holdServices_ = false;
  if (!held_) return;
  held_ = false;
  const bool full = heldFull_;
  const std::string reason = std::exchange(heldReason_, "");
  heldFull_ = false;
  try {
    const store::Intent in = Wrap("read intent", [&] { return St.LoadIntent(ctx, store::IntentRules::LeftOut); });
    inputs_ = RenderInputs(St, P.SysClassNet, inputs_);
    const Rendered r = renderFor(ctx, in);
    fullPass_ = full;
    failed_.clear();
    serviceManagerSteps(ctx, in, r, reason);
    // What failed now counts with what the pass itself left failed, for the step retry.
    lastFailed_.insert(lastFailed_.end(), failed_.begin(), failed_.end());
    failed_.clear();
  } catch (const std::exception& e) {
    logf("service steps after start-up FAILED: {}", e.what());
  }
}

// Forget comes before any work and Done only after the file, its load and the forwarding keys all
// succeed. A step that stops halfway is therefore run in full by the next pass or retry.
void Applier::stepSysctl(const Ctx& ctx, const Rendered& r) {
  if (skip("sysctl", r.sysctl, P.SysctlFile, r.sysctl)) return;
  applied_.Forget("sysctl");
  // sysctl exits 0 even when a key could not be written; its complaints say so.
  auto sysctl = [&](std::vector<std::string> argv) {
    RunOut o = run(ctx, std::move(argv));
    // Example: a run that exits 0 but prints a refused key on standard error becomes ok=false with
    // that reason, keeping both outputs for the log.
    if (o.ok && !TrimSpace(o.errOut).empty()) o = RunOut{false, "errors on standard error", o.out, o.errOut};
    return o;
  };
  // A key this kernel refuses (one missing in a container, IPv6 switched off) is logged and retried
  // by the next pass, but never keeps a router from forwarding behind its loaded ruleset.
  bool settled = true;
  std::string err;
  if (!tryWrite(P.SysctlFile, r.sysctl, 0644, &err)) {
    stepFailed("sysctl", "sysctl write {} FAILED: {}", P.SysctlFile, err);
    settled = false;
  } else if (RunOut o = sysctl({"sysctl", "-q", "-p", P.SysctlFile}); !o.ok) {
    stepFailed("sysctl", "sysctl apply FAILED: {}: {}", o.err, TrimSpace(o.out));
    settled = false;
  }
  // The ruleset of this pass is loaded: forwarding may follow it now.
  std::vector<std::string> fwd = {"sysctl", "-q", "-w"};
  // Each pair becomes one key=value argument, all in a single sysctl call; net.ipv4.ip_forward
  // with 1 gives net.ipv4.ip_forward=1. This runs even when the file or its load failed.
  for (const auto& [k, v] : r.forwarding) fwd.push_back(k + "=" + v);
  RunOut f = sysctl(std::move(fwd));
  if (!f.ok) {
    stepFailed("sysctl", "sysctl forwarding FAILED: {}: {}", f.err, TrimSpace(f.out));
    // A forwarding failure leaves the step forgotten even when the file settled.
    return;
  }
  if (settled) applied_.Done("sysctl", r.sysctl);
}

void Applier::stepTimesync(const Ctx& ctx, const store::Intent& in) {
  // Nothing runs when leftOut reports the step out or the config's directory is absent.
  if (leftOut("timesync") || !fileExistsDir(dirOf(P.TimesyncdConf))) return;
  const std::string text = render::Timesyncd(in, Log);
  if (skip("timesync", text, P.TimesyncdConf, text)) return;
  applied_.Forget("timesync");
  std::string err;
  const bool written = tryWrite(P.TimesyncdConf, text, 0644, &err);
  // The restart runs even after a failed write. The missing-unit check comes before the write
  // error, so a box without systemd-timesyncd reports neither.
  RunOut o = run(ctx, {"systemctl", "restart", "systemd-timesyncd"});
  if (unitMissing("timesync", "systemd-timesyncd", o)) return;
  if (!written) stepFailed("timesync", "timesync write {} FAILED: {}", P.TimesyncdConf, err);
  else if (!o.ok) stepFailed("timesync", "systemd-timesyncd restart: {}: {}", o.err, TrimSpace(o.out));
  else applied_.Done("timesync", text);
}

// There is no skip check or applied record: the file under the apt configuration directory is
// rewritten on every call, and only a failed write is reported.
void Applier::stepAptPeriodic(const store::Intent& in) {
  if (!fileExistsDir(P.AptConfDir)) return;
  std::string err;
  if (!tryWrite(P.AptConfDir + "/99brx-patch", render::AptPeriodic(in), 0644, &err))
    stepFailed("updates", "periodic updates write {} FAILED: {}", P.AptConfDir + "/99brx-patch", err);
}

void Applier::stepSSHDropIn(const Ctx& ctx, const store::Intent& in) {
  if (leftOut("ssh") || !fileExistsDir(dirOf(P.SSHDropIn))) return;
  const std::string want = SSHDropIn(in.SSHPasswordLogin);
  // A drop-in that matches is only in force once a reload took it up.
  if (fs::ReadFile(P.SSHDropIn) == want && !sshReloadOwed_) return;
  std::string err;
  if (!tryWrite(P.SSHDropIn, want, 0644, &err)) {
    stepFailed("ssh", "sshd drop-in write FAILED: {}", err);
    return;
  }
  // Set before reloading and cleared only on a successful reload or a missing unit. A failed
  // reload is therefore tried again by the next run even though the file then matches.
  sshReloadOwed_ = true;
  // The unit is tried as ssh, then as sshd when that fails.
  RunOut a = run(ctx, {"systemctl", "reload", "ssh"});
  RunOut b;
  if (!a.ok) b = run(ctx, {"systemctl", "reload", "sshd"});
  if (a.ok || b.ok) {
    sshReloadOwed_ = false;
    return;
  }
  // Counted as missing only when both names gave the no-such-unit status.
  if (a.exited && a.status == kSystemctlNoSuchUnit && unitMissing("ssh", "ssh or sshd", b)) {
    sshReloadOwed_ = false;
    return;
  }
  stepFailed("ssh", "sshd reload: ssh({}:{}) sshd({}:{})", a.err, TrimSpace(a.out), b.err, TrimSpace(b.out));
}

void Applier::stepUnbound(const Ctx& ctx, const Rendered& r) {
  const std::string dir = dirOf(P.UnboundCfg);
  if (leftOut("unbound") || r.unbound.empty() || !fileExistsDir(dir)) return;
  const std::string anchor = dir + "/root-auto-trust-anchor-file.conf";
  // Skipping is allowed only when the trust-anchor file is absent or FileHolds finds the
  // neutralised marker in it. Otherwise the step runs and overwrites the anchor even when the
  // config is unchanged.
  const bool anchorNeutral = !fileExists(anchor) || FileHolds(anchor, kTrustAnchorNeutralised);
  if (anchorNeutral && skip("unbound", r.unbound, P.UnboundCfg, r.unbound)) return;
  applied_.Forget("unbound");
  // Compared before writing: a changed config gets a full restart, and an unchanged one (only the
  // anchor rewritten) gets reload-or-restart.
  const bool changed = fs::ReadFile(P.UnboundCfg) != r.unbound;
  std::string err;
  bool written = tryWrite(P.UnboundCfg, r.unbound, 0644, &err);
  // The anchor's error text is kept only when the config write succeeded, so err holds the first
  // failure; written stays true only when both writes succeeded.
  if (fileExists(anchor)) written = tryWrite(anchor, kTrustAnchorNeutralised, 0644, written ? &err : nullptr) && written;
  const char* verb = changed ? "restart" : "reload-or-restart";
  RunOut o = run(ctx, {"systemctl", verb, "unbound"});
  if (unitMissing("unbound", "unbound", o)) return;
  // A failed restart is reported alone, ahead of any write failure. The text counts as applied
  // only with a running unit and both files written.
  if (!o.ok) {
    stepFailed("unbound", "unbound {}: {}: {}", verb, o.err, o.out);
    return;
  }
  if (written) applied_.Done("unbound", r.unbound);
  else stepFailed("unbound", "unbound write FAILED: {}", err);
}

void Applier::stepAdGuardHome(const Ctx& ctx, const store::Intent& in, const Rendered& r, const std::string& reason) {
  // Runs only when the data directory exists and a config path is set.
  if (leftOut("adguardhome") || !fileExistsDir(P.AGHDataDir) || P.AGHConfig.empty()) return;
  // This is not recorded as a failure, so a step retry does not pick it up; the next pass checks
  // again.
  if (!r.aghReady) {
    // Without the control credential the file would lock us out of AdGuard Home.
    logf("agh: no control credential, AdGuard Home step skipped");
    return;
  }
  // The side copy holds the last rendered text, and the new text is compared with it rather than
  // with the live config.
  const std::string copy = P.AGHConfig + ".brx-rendered";
  const std::string prev = fs::ReadFile(copy).value_or("");
  std::string err;
  // A failed config write is reported, but the copy is still updated and the reload and sync still
  // run.
  if (!tryWrite(P.AGHConfig, r.agh, 0644, &err))
    stepFailed("adguardhome", "AdGuardHome config write {} FAILED: {}", P.AGHConfig, err);
  tryWrite(copy, r.agh, 0644);
  bool restarted = false;
  // A reload happens when the rendered text changed or when the reason contains reconcile, which
  // forces one even for identical text.
  if (r.agh != prev || reason.find("reconcile") != std::string::npos) {
    RunOut o = run(ctx, {"systemctl", "reload-or-restart", "AdGuardHome"});
    if (unitMissing("adguardhome", "AdGuardHome", o)) return;
    if (!o.ok) stepFailed("adguardhome", "AdGuardHome reload: {}: {}", o.err, o.out);
    restarted = o.ok;
  }
  // syncAGH runs whether or not a reload happened; restarted tells it whether one succeeded.
  syncAGH(ctx, in, restarted);
}

void Applier::stepDHCP(const Ctx& ctx, const store::Intent& in, const Rendered& r) {
  // Needs the dnsmasq binary and a config path, and leftOut can also turn the step off.
  if (leftOut("dhcp") || !fileExists(P.DnsmasqBin) || P.DnsmasqConfig.empty()) return;
  const std::string text = render::DnsmasqDHCP(in, r.inputs, Log);
  // Errors are dropped here; a missing directory shows up as the write failure below.
  tryMakeDirs(dirOf(P.DnsmasqConfig), 0755);
  // An empty rendering means no DHCP service, which is handled after this block.
  if (!text.empty()) {
    if (skip("dhcp", text, P.DnsmasqConfig, text)) return;
    applied_.Forget("dhcp");
    // Read before the write to pick the verb. An unchanged file gets reload-or-restart; any
    // difference, including a missing file, gets a full restart.
    const auto cur = fs::ReadFile(P.DnsmasqConfig);
    std::string err;
    const bool written = tryWrite(P.DnsmasqConfig, text, 0644, &err);
    // A write failure is reported, but the unit is still restarted, and Done needs both the write
    // and the restart to succeed.
    if (!written) stepFailed("dhcp", "brx-dhcp write {} FAILED: {}", P.DnsmasqConfig, err);
    const char* verb = cur == text ? "reload-or-restart" : "restart";
    RunOut o = run(ctx, {"systemctl", verb, "brx-dhcp"});
    if (unitMissing("dhcp", "brx-dhcp", o)) return;
    if (!o.ok) stepFailed("dhcp", "brx-dhcp {}: {}: {}", verb, o.err, o.out);
    if (o.ok && written) applied_.Done("dhcp", text);
    return;
  }
  // With DHCP off, the step is forgotten on every run. The config is removed and the unit stopped
  // only while a config file still exists, so later runs return early.
  applied_.Forget("dhcp");
  if (!fileExists(P.DnsmasqConfig)) return;
  ::unlink(P.DnsmasqConfig.c_str());
  RunOut o = run(ctx, {"systemctl", "stop", "brx-dhcp"});
  if (!o.ok) stepFailed("dhcp", "brx-dhcp stop: {}: {}", o.err, o.out);
}

void Applier::applyWireGuard(const Ctx& ctx, const store::Intent& in, const std::string& text) {
  // The empty applied text marks no tunnel, so a later pass without one is skipped before deleting
  // wg0 again.
  if (in.VPNIdentity.Enabled != 1 || text.empty()) {
    // Its failure on a box without wg0 is the usual case: gone either way.
    if (skip("wireguard", "")) return;
    run(ctx, {"ip", "link", "del", "wg0"});
    applied_.Done("wireguard", "");
    return;
  }
  const std::vector<std::string> routes = render::WGRoutes(in);
  std::string input = text;
  for (const auto& route : routes) input += "\nroute " + route;
  if (skip("wireguard", input, P.WgConf, text)) return;
  applied_.Forget("wireguard");
  // The directory and the file are limited to their owner (0700 and 0600).
  tryMakeDirs(dirOf(P.WgConf), 0700);
  bool ok = tryWrite(P.WgConf, text, 0600);
  // Each command runs before the &&, so an earlier failure never stops later commands, and ok ends
  // true only when all of them succeed. wg0 is created only when ip link show cannot find it.
  if (!run(ctx, {"ip", "link", "show", "wg0"}).ok) ok = run(ctx, {"ip", "link", "add", "wg0", "type", "wireguard"}).ok && ok;
  ok = run(ctx, {"wg", "syncconf", "wg0", P.WgConf}).ok && ok;
  ok = run(ctx, {"ip", "link", "set", "wg0", "up"}).ok && ok;
  // route replace adds or overwrites a route, so rerunning with the same routes does not fail.
  for (const auto& route : routes) ok = run(ctx, {"ip", "route", "replace", route, "dev", "wg0"}).ok && ok;
  if (ok) applied_.Done("wireguard", input);
  else stepFailed("wireguard", "wireguard: wg0 could not be brought in line with {}", P.WgConf);
}

void Applier::stepShaping(const Ctx& ctx, const Rendered& r) {
  // With no shaping rendered, nothing is written or run, and the applied record is left as it was.
  if (r.tc.empty()) return;
  if (skip("shaping", r.tc, P.TCScript, r.tc)) return;
  applied_.Forget("shaping");
  std::string err;
  const bool written = tryWrite(P.TCScript, r.tc, 0755, &err);
  // The script runs even when writing it failed, so whatever script is on disk is run; a run
  // failure is reported ahead of a write failure.
  RunOut o = run(ctx, {"sh", P.TCScript});
  if (!o.ok) {
    stepFailed("shaping", "tc apply warning: {}: {}", o.err, o.out);
    return;
  }
  if (written) applied_.Done("shaping", r.tc);
  else stepFailed("shaping", "tc script write {} FAILED: {}", P.TCScript, err);
}

}  // namespace brx::apply
