// Placeholder until the apply pipeline lands: a clear error, never a pretend success.
#include "cmd/brx/commands.h"

namespace brx::cmd {

int CmdApply(const Args&) {
  PrintFailure("apply:", "the apply pipeline is not built yet");
  return 1;
}

int CmdReconcile(const Args&) {
  PrintFailure("reconcile:", "the apply pipeline is not built yet");
  return 1;
}

}  // namespace brx::cmd
