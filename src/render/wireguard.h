// The tunnel interface wg0: its configuration file (in the form `wg setconf` and
// `wg syncconf` read; no wg-quick keys) and the remote networks routed into it.
#pragma once

#include <string>
#include <vector>

#include "common/log.h"
#include "store/intent.h"

namespace brx::render {

// wg0.conf, or "" when the VPN identity is off or has no usable private key. Peers and
// values that do not parse are left out with a log line; the private key is never logged.
std::string WireGuard(const store::Intent& in, const LogFn& log = {});

// The remote subnets of every enabled peer, in order (duplicates kept); none when the VPN
// identity is off. Blank and unparsable items are left out.
std::vector<std::string> WGRoutes(const store::Intent& in);

}  // namespace brx::render
