// brx: one executable, one sub-command per invocation.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/brx/build_identity.h"
#include "cmd/brx/commands.h"
#include "common/error.h"
#include "common/memlimit.h"
#include "common/version.h"
#include "store/tables.h"

namespace {

using brx::cmd::Args;
using brx::cmd::Option;

struct Command {
  std::string name;
  std::vector<Option> options;
  std::string summary;
  int (*run)(const Args&);
};

int CmdVersion(const Args&) {
  std::printf("brx %s\n%s\n", brx::ProgramVersion().c_str(), brx::BuildText(brx::ProgramBuild()).c_str());
  return 0;
}

// Every sub-command with every option it takes: the parser and the usage text both read it.
const std::vector<Command>& Commands() {
  using namespace brx::cmd;
  // The roles an account takes are its column's.
  const auto accountRoles = [] {
    const auto& roles = brx::store::FindTable("admin_user")->Column("role")->choices;
    return std::vector<std::string>(roles.begin(), roles.end());
  };
  const Option db{"--db", "PATH", {}};
  const Option data{"--data", "DIR", {}};
  static const std::vector<Command> c = {
      {"serve", {db, data}, "run the daemon (API, console and workers) until SIGTERM", CmdServe},
      {"render",
       {db, {"--what", "WHAT", RenderTargets()}},
       "print one rendered artefact of the intent (default nft)",
       CmdRender},
      {"apply",
       {db, data, {"--dry", "", {}}, {"--reason", "R", {}, true}},
       "validate, snapshot and apply the intent (default reason manual-apply, which arms commit-confirm)",
       CmdApply},
      {"reconcile", {db, data}, "bring the live box in line with the intent", CmdReconcile},
      {"seed-demo", {db}, "write a small demo intent", CmdSeedDemo},
      {"nightly", {db, data}, "run one nightly maintenance pass", CmdNightly},
      {"set-password",
       {db, {"--user", "NAME", {}}, {"--role", "ROLE", accountRoles()}},
       "set an account's password, read from standard input (default user admin, role admin)",
       CmdSetPassword},
      {"version", {}, "print the version", CmdVersion},
  };
  return c;
}

std::string OptionText(const Option& o) {
  std::string s = "[" + o.name;
  if (!o.values.empty()) {
    s += " ";
    for (size_t i = 0; i < o.values.size(); ++i) s += (i ? "|" : "") + o.values[i];
  } else if (!o.metavar.empty()) {
    s += " " + o.metavar;
  }
  return s + "]";
}

std::string CommandLine(const Command& c) {
  std::string s = "brx " + c.name;
  for (const auto& o : c.options) s += " " + OptionText(o);
  return s;
}

std::string UsageText() {
  std::string s = "brx \xe2\x80\x94 firewall control daemon\nusage:\n";
  for (const auto& c : Commands()) {
    s += "  " + CommandLine(c) + "\n";
    s += "      " + c.summary + "\n";
  }
  s += "PATH defaults to /var/lib/brx/intent.db and DIR to /var/lib/brx; without --data, apply and\n"
       "reconcile write to the box's own locations under /etc and /var/lib/brx.\n"
       "brx --help (or -h) prints this text, brx COMMAND --help one command's.\n";
  return s;
}

int Usage() {
  std::fputs(UsageText().c_str(), stderr);
  return 2;
}

bool IsHelp(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

int main(int argc, char** argv) {
  brx::SetProgramBuild(brx::cmd::BuiltIdentity());
  brx::ApplySoftMemoryLimit();
  // A closed pipe must end a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) return Usage();
  std::string sub = argv[1];
  // Asked for, the usage is the answer: standard output and success.
  if (IsHelp(sub)) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (sub == "--version") sub = "version";
  const Command* cmd = nullptr;
  for (const auto& c : Commands())
    if (c.name == sub) cmd = &c;
  if (!cmd) {
    std::fprintf(stderr, "brx: unknown command \"%s\"\n", sub.c_str());
    return Usage();
  }
  const std::vector<std::string> rest(argv + 2, argv + argc);
  // Help anywhere in a command's line wins over running it, whatever else the line holds.
  if (std::any_of(rest.begin(), rest.end(), IsHelp)) {
    std::printf("usage: %s\n      %s\n", CommandLine(*cmd).c_str(), cmd->summary.c_str());
    return 0;
  }
  // The whole command line is checked before the command opens or changes anything.
  Args args;
  try {
    args = Args::Parse(rest, cmd->options);
  } catch (const brx::cmd::UsageError& e) {
    std::fprintf(stderr, "brx %s: %s\nusage: %s\n", sub.c_str(), e.what(), CommandLine(*cmd).c_str());
    return 2;
  }
  try {
    return cmd->run(args);
  } catch (const std::exception& e) {
    // Commands report their own failures; this only catches what slipped through.
    std::fprintf(stderr, "%s: %s\n", sub.c_str(), e.what());
    return 1;
  }
}
