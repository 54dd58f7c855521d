// Why a pass runs: the text its snapshot and log carry, with what the pass does because of
// it carried beside the text, so that no step decides by reading the text.
#pragma once

#include <string>
#include <utility>

namespace brx::apply {

struct Reason {
  std::string text;
  bool risky = false;         // an operator pass may arm commit-confirm
  bool afterFailure = false;  // the re-apply after a failed pass: every step runs again
  // The commit-confirm minutes of this pass instead of the stored intent's (a backup import
  // is guarded by the window the box had before it); -1 = the stored intent's.
  int64_t window = -1;

  Reason(std::string text, bool risky, bool afterFailure = false)
      : text(std::move(text)), risky(risky), afterFailure(afterFailure) {}
  // A reason known only as its text (the command line's --reason, the workers' own, the
  // revert's): risky when it names a part that affects reachability, a re-apply when it
  // carries the re-apply's prefix.
  Reason(std::string text);  // NOLINT(google-explicit-constructor)
  Reason(const char* text) : Reason(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  // The re-apply after failed did not apply: "rollback-after-failed-" and its text.
  static Reason AfterFailed(const Reason& failed);
};

}  // namespace brx::apply
