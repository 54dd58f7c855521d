// Placeholder until the daemon lands: a clear error, never a pretend success.
#include "cmd/brx/commands.h"

namespace brx::cmd {

int CmdServe(const Args&) {
  PrintFailure("daemon init:", "the daemon is not built yet");
  return 1;
}

}  // namespace brx::cmd
