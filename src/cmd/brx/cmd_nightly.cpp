// `brx nightly`: one maintenance pass in a one-shot process; its lines go bare to standard
// error, and the exit status says whether every step of the pass succeeded.
#include <cstdio>
#include <string>

#include "cmd/brx/commands.h"
#include "common/ctx.h"
#include "workers/maintenance.h"

namespace brx::cmd {

int CmdNightly(const Args& args) {
  auto st = mustStore(args.flagVal("--db", store::kDefaultDBPath));
  workers::Maintenance m(*st, std::nullopt, args.flagVal("--data", kDefaultDataDir), [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
  });
  return m.RunOnce(Ctx()) ? 0 : 1;
}

}  // namespace brx::cmd
