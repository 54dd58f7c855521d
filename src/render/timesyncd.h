// systemd-timesyncd's configuration: the operator's NTP server, or the public pool.
#pragma once

#include <string>

#include "common/log.h"
#include "store/intent.h"

namespace brx::render {

// Three lines. A server text with control characters is left out with a log line and the
// pool stands in, so it can never add a section of its own.
std::string Timesyncd(const store::Intent& in, const LogFn& log = {});

}  // namespace brx::render
