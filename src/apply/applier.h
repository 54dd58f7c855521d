// The applier: the one way the live box is changed. A pass loads the intent, renders every
// artefact, checks the ruleset with `nft -c`, snapshots the intent, then brings addresses,
// ruleset, kernel settings and services in line. Risky operator passes stay unconfirmed
// until Confirm, or are reverted when the commit-confirm window runs out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apply/agh_control.h"
#include "apply/applied_steps.h"
#include "apply/commit_confirm.h"
#include "apply/kept_ruleset.h"
#include "apply/paths.h"
#include "apply/reason.h"
#include "common/ctx.h"
#include "common/exec.h"
#include "common/log.h"
#include "render/inputs.h"
#include "render/nftables.h"
#include "store/intent.h"
#include "store/store.h"

namespace brx::apply {

// A service step of a pass that did not bring its service in line. The pass goes on
// without it; the step runs again at the next pass.
struct StepFailure {
  std::string step;   // "sysctl", "timesync", "updates", "ssh", "unbound", "adguardhome", "dhcp", "wireguard", "shaping"
  std::string error;  // the line logged for it
  bool operator==(const StepFailure&) const = default;
};

struct Result {
  int Version = 0;
  int64_t SnapshotID = 0;
  bool Confirmed = true;
  std::string NftGen;
  std::vector<StepFailure> FailedSteps;  // in the order the steps ran
};

// The commit-confirm state as the store holds it, whichever process wrote it.
struct ConfirmState {
  bool pending = false;
  int64_t snapshot = 0;
  std::string expiresUTC;  // the pending snapshot's time plus the window
  std::string reason;      // the reason of the change on trial
  struct Revert {
    std::string utc, reason;  // when, and the reason of the change taken back
    int64_t snapshot = 0;     // the snapshot restored
  };
  // The last auto-revert, until a later confirmed operator apply.
  std::optional<Revert> lastRevert;
};

// How often the daemon compares its window with the stored marker, which a command-line
// apply of another process may have written or settled.
inline constexpr std::chrono::seconds kConfirmWatchPeriod{5};

// The addresses and default route a pass brings up for the intent.
Addressing addressingFor(const store::Intent& in, const render::Inputs& ifs);

class Applier {
 public:
  using Clock = std::chrono::system_clock;

  Applier(store::Store& st, Paths p, exec::Runner& runner);
  ~Applier() = default;
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  store::Store& St;
  Paths P;
  bool DryRun = false;
  LogFn Log;  // may be empty
  // AdGuard Home control client; without one the pass renders the configuration with no
  // credential and skips the control sync with a log line.
  std::shared_ptr<AGHControl> AGH;

  // How long any one command of a pass may run: a hung systemctl must not hold the
  // applier's mutex for ever.
  std::chrono::nanoseconds CommandTimeout = std::chrono::seconds(90);

  // Test seams: the wall clock used by the restart resume, the length of one confirm
  // "minute", the readiness probe pause of the control sync and its overall budget.
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  std::chrono::nanoseconds ConfirmMinute = std::chrono::minutes(1);
  std::chrono::nanoseconds AGHProbePause = std::chrono::milliseconds(500);
  // The whole AdGuard Home control sync of one pass, probes included: a hung AdGuard Home
  // must not hold the applier's mutex (and with it every change and a due revert) for minutes.
  std::chrono::nanoseconds AGHSyncBudget = std::chrono::seconds(30);

  // Operator apply: may arm commit-confirm (when the reason is risky).
  Result Apply(const Ctx& ctx, const Reason& reason);
  // Internal apply: never arms.
  Result ApplyInternal(const Ctx& ctx, const Reason& reason);

  // Confirms what awaits confirmation; false when nothing does. The pending state ends
  // only once the rows are marked: a failed update is thrown and leaves it pending.
  bool Confirm(const Ctx& ctx);
  // Whether a change awaits confirmation and its snapshot, as the store has it. Throws
  // brx::Error when the store cannot be read.
  std::pair<bool, int64_t> PendingConfirm();
  ConfirmState StoredConfirm();
  // Brings this process's window in line with the stored marker: one another process
  // wrote is armed for the rest of its time (or reverted when that has run out), one
  // another process settled ends this window without a revert.
  void WatchStoredConfirm(const Ctx& ctx);
  // The service steps that failed in the last pass that ran them; empty once one ran them
  // all without a failure.
  std::vector<StepFailure> LastFailedSteps();
  // Runs again only the steps that failed, on the stored intent, with no ruleset check or
  // load and no snapshot; returns those that still fail (LastFailedSteps from then on).
  // While the service steps are held (start-up) nothing runs.
  std::vector<StepFailure> RetryFailedSteps(const Ctx& ctx);
  // Whether a commit-confirm timer is still waiting (or reverting); false once a confirm
  // or a revert has ended it.
  bool ConfirmTimerRunning();
  // Called once at daemon start, before the first pass.
  void ResumeCommitConfirm(const Ctx& ctx);
  Result Rollback(const Ctx& ctx, int64_t snapshot_id);
  Result Reconcile(const Ctx& ctx);
  void RestoreIntent(const Ctx& ctx, std::string_view intent_json);

  // Which ruleset this process last put in the kernel.
  RulesetSource RulesetInUse() const { return ruleset_.load(); }
  // For a start whose pass failed (why: its error): puts the last ruleset that loaded back
  // in place (the kernel may hold none after a boot), then the addresses and the default
  // route of the pass that loaded it, then forwarding, so the console answers on the LAN;
  // logs what it did. Without a kept ruleset that loads, the built-in fail-closed one goes
  // in, with the addresses of the intent the failed pass read (none when it read none).
  KeptLoad FallBackToKeptRuleset(const Ctx& ctx, const std::string& why = "");

  // Which ruleset is in place, since when, and for a fallback the error that led to it and
  // when the kept copy had loaded.
  struct RulesetState {
    RulesetSource source = RulesetSource::kNotLoaded;
    std::string sinceUTC;  // "" until one is in place
    std::string error;     // the failed pass's error while on a fallback, else ""
    std::string keptUTC;   // when the kept copy in place had loaded ("" when unknown)
  };
  RulesetState Ruleset() const;
  // The intent's rows that the ruleset in place leaves out (values nft would refuse), as of
  // the last pass whose ruleset loaded.
  std::vector<render::LeftOutRow> LeftOutRows() const;

  // While the daemon starts, the service manager may be waiting for it (the unit is ordered
  // before the network, and the units it would reload after the network): a pass then
  // leaves out the steps that ask the service manager for anything, and
  // RunHeldServiceSteps runs them, waiting for each as usual, once the daemon is ready.
  void HoldServiceSteps();
  void RunHeldServiceSteps(const Ctx& ctx);

  // The runner every command of this process goes through; the API's read-only views of
  // the kernel (connection tracker, counters) use it too.
  exec::Runner& Commands() { return runner_; }

  // Exposed for the table of reasons and the listing parser.
  static bool reachabilityAffecting(std::string_view reason);
  static std::string firstHandle(std::string_view nft_output);

 private:
  struct RunOut {
    bool ok = false;
    std::string err;  // "exit status 1", or why the program did not start
    std::string out;  // standard output followed by standard error
    std::string errOut;  // standard error alone
    bool exited = false;  // the program ran and exited with a failure status of its own
    int status = 0;       // its exit status when it exited
  };

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... args) {
    if (Log) Log(fmt::format(f, std::forward<A>(args)...));
  }
  // onOutput set: standard output streams there and out holds standard error alone.
  RunOut run(const Ctx& ctx, std::vector<std::string> argv, exec::OutputSink onOutput = nullptr);

  // A full pass runs every activation step whatever this process applied before; the
  // others skip the steps whose input is unchanged.
  enum class Steps { kChanged, kAll };
  Result pass(const Ctx& ctx, const Reason& reason, bool op, Steps steps);
  Result passLocked(const Ctx& ctx, const Reason& reason, bool op, Steps steps);
  // Whether the step may be left out of this pass: its input is the one last applied (and
  // its file, when it has one, still holds text), and the pass is not a full one.
  bool skip(std::string_view step, std::string_view input) const;
  bool skip(std::string_view step, std::string_view input, const std::string& path, std::string_view text) const;

  // Interface addressing.
  void applyAddressing(const Ctx& ctx, const Addressing& a);
  // False when the interface is absent or a change of it failed.
  bool syncIface(const Ctx& ctx, const std::string& name, const std::vector<std::string>& want);
  std::vector<std::string> currentAddrs(const Ctx& ctx, const std::string& name);

  // Service steps.
  struct Rendered {
    render::Inputs inputs;
    std::string nft, unbound, sysctl, wg, tc, agh;
    std::vector<render::LeftOutRow> leftOut;  // the intent's rows the ruleset leaves out
    std::vector<std::pair<std::string, std::string>> forwarding;
    bool aghReady = false;  // false when the credential could not be had
  };
  Rendered renderFor(const Ctx& ctx, const store::Intent& in);
  // The steps that ask the service manager to start, reload or stop a unit.
  void serviceManagerSteps(const Ctx& ctx, const store::Intent& in, const Rendered& r, const std::string& reason);
  // Runs every step; the failures of this run.
  std::vector<StepFailure> serviceSteps(const Ctx& ctx, const store::Intent& in, const Rendered& r,
                                        const std::string& reason);
  // Logs the failure of a step and counts it in the pass's result.
  template <class... A>
  void stepFailed(const char* step, fmt::format_string<A...> f, A&&... args) {
    std::string line = fmt::format(f, std::forward<A>(args)...);
    if (Log) Log(line);
    failed_.push_back({step, std::move(line)});
  }
  // A unit the service manager does not know (systemctl exits 5: timesyncd on a box with
  // chrony, no AdGuard Home installed) leaves its step out until the process restarts:
  // said once, never counted as failed. True when o says so.
  bool unitMissing(const char* step, std::string_view unit, const RunOut& o);
  bool leftOut(const char* step) const { return missingUnits_.count(step) > 0; }
  // Runs the one step of that name.
  void runStep(const Ctx& ctx, std::string_view step, const store::Intent& in, const Rendered& r,
               const std::string& reason);
  void stepSysctl(const Ctx& ctx, const Rendered& r);
  void stepTimesync(const Ctx& ctx, const store::Intent& in);
  void stepAptPeriodic(const store::Intent& in);
  void stepSSHDropIn(const Ctx& ctx, const store::Intent& in);
  void stepUnbound(const Ctx& ctx, const Rendered& r);
  void stepAdGuardHome(const Ctx& ctx, const store::Intent& in, const Rendered& r, const std::string& reason);
  void stepDHCP(const Ctx& ctx, const store::Intent& in, const Rendered& r);
  void applyWireGuard(const Ctx& ctx, const store::Intent& in, const std::string& text);
  void stepShaping(const Ctx& ctx, const Rendered& r);

  // AdGuard Home control sync.
  // restarted: this pass has just restarted AdGuard Home, which may still be starting.
  void syncAGH(const Ctx& ctx, const store::Intent& in, bool restarted);
  using PostFn = std::function<void(const std::string& path, const Json& body)>;
  void syncAGHClients(const Ctx& ctx, const store::Intent& in, const PostFn& post);

  // Commit-confirm; the caller holds mu_.
  void arm(const CommitConfirm::Pending& p, int64_t minutes);
  void onExpiry(uint64_t generation, const std::stop_token& stop);  // timer thread, takes mu_
  // Who asks followMarkerLocked to take up the stored marker.
  enum class Follow { kStart, kWatch, kExpiry };
  // expired: the window whose timer ran out (kExpiry only).
  void followMarkerLocked(const Ctx& ctx, Follow why, const std::optional<CommitConfirm::Pending>& expired);
  void revertLocked(const CommitConfirm::Pending& p);
  // The newest confirmed snapshot before snapshot_id at the current schema; 0 when none.
  int64_t baselineBefore(store::SqlRunner& db, int64_t snapshot_id);
  // Puts the store's copy back as a failed pass found it (logged when that fails too).
  void restorePending(const std::optional<CommitConfirm::Pending>& p);

  exec::Runner& runner_;
  std::mutex mu_;
  int version_ = 0;
  std::optional<CommitConfirm::Pending> revertFailed_;  // the marker whose revert failed here
  render::Inputs inputs_;  // the names found so far; a name once found stays
  AppliedSteps applied_;   // what each activation step last brought the box to
  bool fullPass_ = false;  // the pass under way runs every step
  std::vector<StepFailure> failed_;      // the service steps of the pass under way that failed
  std::vector<StepFailure> lastFailed_;  // those of the last pass that ran the steps
  std::set<std::string, std::less<>> missingUnits_;  // steps whose unit is not on the box
  bool sshReloadOwed_ = false;  // the drop-in changed but no reload took it up yet
  // What the last pass read of the intent, for a fail-closed fallback (guarded by mu_).
  render::FailClosedInputs failClosed_;
  std::optional<Addressing> failClosedAddressing_;
  std::atomic<RulesetSource> ruleset_{RulesetSource::kNotLoaded};
  void noteRuleset(RulesetSource src, std::string error, std::string keptUTC);
  mutable std::mutex rulesetMu_;  // guards rulesetState_
  RulesetState rulesetState_;
  std::vector<render::LeftOutRow> leftOut_;  // guarded by rulesetMu_
  // Service-manager steps held while the daemon starts (guarded by mu_).
  bool holdServices_ = false;
  bool held_ = false;       // a pass left them out
  bool heldFull_ = false;   // one of those passes was a full one
  std::string heldReason_;  // its reason; a reconcile's wins (it reloads AdGuard Home)
  // Last: its timer threads call back into the members above, so it goes first.
  CommitConfirm cc_;
};

}  // namespace brx::apply
