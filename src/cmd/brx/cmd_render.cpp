#include <cstdio>
#include <functional>
#include <map>

#include "cmd/brx/commands.h"
#include "common/ctx.h"

namespace brx::cmd {

namespace {

using Renderer = std::function<std::string(const store::Intent&)>;

// The artefacts `render --what` prints. Each renderer is a pure function of the intent.
const std::map<std::string, Renderer>& Renderers() {
  static const std::map<std::string, Renderer> r = {};
  return r;
}

}  // namespace

int CmdRender(const Args& args) {
  auto st = mustStoreRO(args.flagVal("--db", store::kDefaultDBPath));
  store::Intent in;
  try {
    in = st->LoadIntent(Ctx());
  } catch (const std::exception& e) {
    PrintFailure("load intent:", e.what());
    return 1;
  }
  std::string what = args.flagVal("--what", "nft");
  auto it = Renderers().find(what);
  if (it == Renderers().end()) {
    std::fputs("unknown --what\n", stderr);
    return 2;
  }
  std::string text = it->second(in);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace brx::cmd
