/*
 * Opens the store (exiting with status 1 if it cannot), seeds the demo intent, and reports a
 * seeding failure as "seed:" with status 1.
 */
#include <cstdio>

#include "cmd/brx/commands.h"
#include "common/ctx.h"
#include "store/demo.h"

namespace brx::cmd {

int CmdSeedDemo(const Args& args) {
  auto st = mustStore(args.flagVal("--db", store::kDefaultDBPath));
  try {
    store::SeedDemo(*st, Ctx());
  } catch (const std::exception& e) {
    PrintFailure("seed:", e.what());
    return 1;
  }
  std::puts("seeded demo intent");
  return 0;
}

}  // namespace brx::cmd
