// Placeholder until nightly maintenance lands: a clear error, never a pretend success.
#include "cmd/brx/commands.h"

namespace brx::cmd {

int CmdNightly(const Args&) {
  PrintFailure("nightly:", "maintenance is not built yet");
  return 1;
}

}  // namespace brx::cmd
