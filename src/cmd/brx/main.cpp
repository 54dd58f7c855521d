// brx: one executable, one sub-command per invocation.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/brx/commands.h"
#include "common/error.h"
#include "common/memlimit.h"
#include "common/version.h"

namespace {

const char kUsage[] =
    "brx \xe2\x80\x94 firewall control daemon\n"
    "usage:\n"
    "  brx serve      [--db PATH] [--data DIR]     run the daemon (API + workers)\n"
    "  brx render     [--db PATH] [--what nft|unbound|sysctl|wg|tc]\n"
    "  brx apply      [--db PATH] [--data DIR] [--dry] [--reason R]\n"
    "  brx reconcile  [--db PATH] [--data DIR]\n"
    "  brx seed-demo  [--db PATH]\n"
    "  brx version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  brx::ApplySoftMemoryLimit();
  brx::SetProgramVersion(brx::kVersion);
  // A closed pipe must end a write with an error, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (argc < 2) return Usage();
  std::string sub = argv[1];
  brx::cmd::Args args(std::vector<std::string>(argv + 2, argv + argc));
  using namespace brx::cmd;
  try {
    if (sub == "apply") return CmdApply(args);
    if (sub == "serve") return CmdServe(args);
    if (sub == "render") return CmdRender(args);
    if (sub == "nightly") return CmdNightly(args);
    if (sub == "version") {
      std::printf("brx %s\n", brx::kVersion);
      return 0;
    }
    if (sub == "reconcile") return CmdReconcile(args);
    if (sub == "seed-demo") return CmdSeedDemo(args);
    if (sub == "set-password") return CmdSetPassword(args);
  } catch (const std::exception& e) {
    // Commands report their own failures; this only catches what slipped through.
    std::fprintf(stderr, "%s: %s\n", sub.c_str(), e.what());
    return 1;
  }
  return Usage();
}
