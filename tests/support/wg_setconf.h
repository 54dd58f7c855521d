// Feeds a wg0.conf to the real `wg setconf` on a wg0 made inside a fresh network and mount
// namespace (the kernel module when there is one, else wireguard-go, whose control socket
// lands on a private /run), and returns what `wg showconf` then prints.
#pragma once

#include <string>

#include "common/exec.h"

namespace brx::testing {

inline exec::Result WgSetConf(const std::string& file) {
  const char* script = R"(set -e
mount -t tmpfs brx-test /run
ip link set lo up
if ! ip link add wg0 type wireguard 2>/dev/null; then
  WG_PROCESS_FOREGROUND=1 wireguard-go wg0 >/dev/null 2>&1 &
  trap 'kill $!' EXIT
  i=0
  until [ -S /run/wireguard/wg0.sock ]; do i=$((i+1)); [ $i -lt 200 ] || exit 90; sleep 0.05; done
fi
wg setconf wg0 "$1"
wg showconf wg0
)";
  exec::RealRunner r;
  return r.Run(Ctx(), {"unshare", "-m", "-n", "sh", "-c", script, "sh", file});
}

}  // namespace brx::testing
