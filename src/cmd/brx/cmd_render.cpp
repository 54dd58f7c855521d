#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "apply/paths.h"
#include "apply/render_inputs.h"
#include "cmd/brx/commands.h"
#include "common/ctx.h"
#include "render/agh.h"
#include "render/nftables.h"
#include "render/sysctl.h"
#include "render/tc.h"
#include "render/unbound.h"
#include "render/wireguard.h"

namespace brx::cmd {

namespace {

using Renderer = std::function<std::string(const store::Intent&, const render::Inputs&, const LogFn&)>;

// The artefacts `render --what` prints. Each renderer is a pure function of the intent and
// the run-time inputs an apply would find.
const std::vector<std::pair<std::string, Renderer>>& Renderers() {
  static const std::vector<std::pair<std::string, Renderer>> r = {
      {"nft", [](const store::Intent& in, const render::Inputs& ifs, const LogFn& log) { return render::Nftables(in, ifs, log); }},
      {"unbound", [](const store::Intent& in, const render::Inputs&, const LogFn& log) { return render::Unbound(in, log); }},
      {"sysctl", [](const store::Intent& in, const render::Inputs&, const LogFn&) { return render::SysctlText(in); }},
      {"wg", [](const store::Intent& in, const render::Inputs&, const LogFn& log) { return render::WireGuard(in, log); }},
      {"tc", [](const store::Intent& in, const render::Inputs& ifs, const LogFn& log) { return render::TC(in, ifs, log); }},
      // The command line binds only the LAN address (even when empty) and shows no
      // control credential: that lives in the database and is written by apply.
      {"agh", [](const store::Intent& in, const render::Inputs&, const LogFn& log) {
         return render::AGHConfig(in, {in.Lan.Address}, {}, log);
       }},
  };
  return r;
}

}  // namespace

std::vector<std::string> RenderTargets() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : Renderers()) names.push_back(name);
  return names;
}

int CmdRender(const Args& args) {
  auto st = mustStoreRO(args.flagVal("--db", store::kDefaultDBPath));
  store::Intent in;
  try {
    in = st->LoadIntent(Ctx());
  } catch (const std::exception& e) {
    PrintFailure("load intent:", e.what());
    return 1;
  }
  // The command line took only names from RenderTargets().
  const std::string what = args.flagVal("--what", "nft");
  auto it = std::find_if(Renderers().begin(), Renderers().end(), [&](const auto& r) { return r.first == what; });
  if (it == Renderers().end()) {
    PrintFailure("render:", "unknown --what \"" + what + "\"");
    return 2;
  }
  // Values a renderer had to leave out are reported on standard error, never in the text.
  LogFn log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  std::string text = it->second(in, apply::RenderInputs(*st, apply::DefaultPaths().SysClassNet), log);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace brx::cmd
