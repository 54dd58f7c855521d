// `brx serve`: the daemon under the service manager until SIGINT or SIGTERM.
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "apply/kept_ruleset.h"
#include "cmd/brx/commands.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/rlimit.h"
#include "diag/diag.h"
#include "daemon/daemon.h"
#include "daemon/parts.h"
#include "daemon/signals.h"
#include "store/damage.h"

namespace brx::cmd {

int CmdServe(const Args& args) {
  // Before any thread exists (the store, the applier and the daemon start some), so every
  // thread inherits the block and only the waiter ever takes these signals.
  daemon::BlockStopSignals();
  // The forwarder sizes its in-flight bound from this limit, so it goes up first.
  RaiseFileLimit();
  // Under the journal, warnings and errors carry its priority so the diagnostics scan sees them.
  const LogFn processLog = [](std::string_view line) { ProcessLog(line, diag::JournalPriorityPrefix(line)); };
  // Every start-up failure ends the same way, "daemon:" and the error, so the journal's last
  // line says why the service stopped.
  const apply::Paths paths = daemon::servePaths(args.flagVal("--data", kDefaultDataDir));
  exec::RealRunner runner;
  const std::string dbPath = args.flagVal("--db", store::kDefaultDBPath);
  std::unique_ptr<store::Store> st;
  try {
    st = openStore(dbPath);
  } catch (const std::exception& e) {
    // No pass can run, and after a boot the kernel holds no ruleset: put the last one that
    // loaded back before giving up, or else the fail-closed one (no intent to name the LAN
    // by: the default interface).
    processLog(apply::loadFallbackRuleset(Ctx().WithTimeout(std::chrono::seconds(90)), runner, paths,
                                          render::FailClosedInputs{})
                   .line);
    if (store::IsDamaged(e)) {
      // What can still be read says what is lost; the open itself would write.
      std::vector<std::string> tables;
      try {
        tables = store::UnreadableTables(*store::Store::OpenReadOnly(dbPath));
      } catch (const std::exception&) {
      }
      PrintFailure("daemon:", daemon::reportDamagedStore(processLog, dbPath, e.what(), tables, ""));
      return daemon::kExitDamagedStore;
    }
    PrintFailure("daemon:", e.what());
    return 1;
  }

  std::stop_source stop;
  daemon::StopSignalWaiter waiter(stop);
  std::unique_ptr<daemon::Daemon> d;
  try {
    daemon::Daemon::Options opts;
    opts.managementAPI = true;
    d = std::make_unique<daemon::Daemon>(*st, paths, runner, processLog, std::move(opts));
  } catch (const std::exception& e) {
    PrintFailure("daemon:", std::string("init: ") + e.what());
    return 1;
  }
  try {
    d->Run(Ctx(stop.get_token()));
  } catch (const daemon::StartAborted& e) {
    PrintFailure("daemon:", e.what());
    return e.ExitStatus();
  } catch (const std::exception& e) {
    PrintFailure("daemon:", e.what());
    return 1;
  }
  // Every task of the daemon ends before the store closes.
  d.reset();
  st.reset();
  return 0;
}

}  // namespace brx::cmd
