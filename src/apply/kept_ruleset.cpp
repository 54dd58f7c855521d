#include "apply/kept_ruleset.h"

#include <fmt/format.h>

#include "common/fsutil.h"
#include "common/strings.h"

namespace brx::apply {

std::string keptRulesetPath(const Paths& p) { return p.Dir + "/ruleset.last-good.nft"; }

void keepRuleset(const Paths& p, const std::string& text) { fs::WriteFileAtomic(keptRulesetPath(p), text, 0600); }

KeptLoad loadKeptRuleset(const Ctx& ctx, exec::Runner& runner, const Paths& p) {
  const std::string path = keptRulesetPath(p);
  if (!fileExists(path))
    return {RulesetSource::kNone, fmt::format("NO RULESET LOADED: the intent's ruleset did not load and no earlier "
                                              "ruleset was kept ({} is missing); the box runs without a firewall",
                                              path)};
  auto failed = [&](const std::string& why) {
    return KeptLoad{RulesetSource::kNone,
                    fmt::format("NO RULESET LOADED: the intent's ruleset did not load and the kept one ({}) failed too: {}",
                                path, why)};
  };
  try {
    const exec::Result r = runner.Run(ctx, {"nft", "-f", path});
    if (!r.Ok()) return failed(r.Describe() + ": " + std::string(TrimSpace(r.out + r.err)));
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  return {RulesetSource::kKept,
          fmt::format("the intent's ruleset did not load: the last ruleset that loaded ({}) is in place", path)};
}

}  // namespace brx::apply
