// The traffic-shaping script: an idempotent sh script that clears and rebuilds the
// queueing disciplines of the WAN, LAN, IFB and tunnel interfaces with tc.
#pragma once

#include <string>

#include "common/log.h"
#include "render/inputs.h"
#include "store/intent.h"

namespace brx::render {

// The script. A bandwidth-limit row whose host address does not parse as IPv4 address or
// prefix is left out with a log line: the script runs as root, so no stored text reaches it.
std::string TC(const store::Intent& in, const Inputs& inputs, const LogFn& log = {});

}  // namespace brx::render
