// The Unbound configuration: a loopback-only recursive resolver on port 5353 that AdGuard
// Home bootstraps through and the filtering forwarder relays to.
#pragma once

#include <string>

#include "common/log.h"
#include "store/intent.h"

namespace brx::render {

// The text is fixed: nothing of the intent reaches it.
std::string Unbound(const store::Intent& in, const LogFn& log = {});

}  // namespace brx::render
