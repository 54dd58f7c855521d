// The last ruleset that loaded, kept under the data directory so that a start whose intent
// cannot give a ruleset (it fails its check, the database is damaged) still leaves the box
// filtering as it last did, never open.
#pragma once

#include <string>

#include "apply/paths.h"
#include "common/ctx.h"
#include "common/exec.h"

namespace brx::apply {

// Which ruleset this process last put in the kernel.
enum class RulesetSource {
  kNotLoaded,  // no pass and no fallback has loaded one yet
  kIntent,     // the intent's own
  kKept,       // the intent's did not load; the last one that did is in place
  kNone,       // the intent's did not load and none was kept: the box runs without one
};

// Where the kept copy lives.
std::string keptRulesetPath(const Paths& p);

// Keeps text as the last ruleset that loaded: written whole (a crash leaves the old copy or
// the new one), owner-only. Throws brx::Error when it cannot be written.
void keepRuleset(const Paths& p, const std::string& text);

struct KeptLoad {
  RulesetSource source = RulesetSource::kNone;  // kKept or kNone
  std::string line;                             // what to log
};

// Loads the kept ruleset with nft; kNone, with the reason in line, when there is none or it
// does not load.
KeptLoad loadKeptRuleset(const Ctx& ctx, exec::Runner& runner, const Paths& p);

}  // namespace brx::apply
