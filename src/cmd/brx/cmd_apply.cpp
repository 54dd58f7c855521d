// `brx apply` and `brx reconcile`: one pass of a fresh applier, "[apply]" lines on stdout.
#include <cstdio>

#include "apply/agh_adapter.h"
#include "apply/applier.h"
#include "cmd/brx/commands.h"
#include "common/exec.h"
#include "common/displaytext.h"

namespace brx::cmd {

namespace {

LogFn stdoutApplyLog() {
  return [](std::string_view line) {
    std::fputs("[apply] ", stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing after each line makes progress appear at once, even when stdout is a pipe.
    std::fflush(stdout);
  };
}

// Runs one pass; prints the context phrase and the error on failure.
template <class F>
int runPass(const Args& args, const char* context, bool dry, F&& fn) {
  // mustStore exits the process when the store cannot be opened, so fn only ever runs with an open
  // store.
  auto st = mustStore(args.flagVal("--db", store::kDefaultDBPath));
  exec::RealRunner runner;
  apply::Applier ap(*st, apply::pathsFor(args.flagVal("--data", "")), runner);
  ap.DryRun = dry;
  ap.Log = stdoutApplyLog();
  ap.AGH = apply::NewAGHControl(*st);
  try {
    fn(ap);
  } catch (const std::exception& e) {
    PrintFailure(context, e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int CmdApply(const Args& args) {
  // Without --reason the apply is recorded as "manual-apply".
  const std::string reason = args.flagVal("--reason", "manual-apply");
  return runPass(args, "apply:", args.hasFlag("--dry"), [&](apply::Applier& ap) {
    apply::Result r = ap.Apply(Ctx(), reason);
    std::printf("applied: version=%d snapshot=%lld confirmed=%s\n", r.Version, static_cast<long long>(r.SnapshotID),
                BoolText(r.Confirmed));
  });
}

int CmdReconcile(const Args& args) {
  // A reconcile never runs dry, whatever flags were given.
  return runPass(args, "reconcile:", false, [&](apply::Applier& ap) {
    apply::Result r = ap.Reconcile(Ctx());
    std::printf("reconciled: version=%d snapshot=%lld confirmed=%s nftgen=%s\n", r.Version,
                static_cast<long long>(r.SnapshotID), BoolText(r.Confirmed), r.NftGen.c_str());
  });
}

}  // namespace brx::cmd
