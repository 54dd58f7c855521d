// The kernel settings the box needs (forwarding, SYN cookies, conntrack, the accept queues of
// its servers) and their sysctl.d drop-in text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/intent.h"

namespace brx::render {

// The accept and SYN queue lengths the file sets (net.core.somaxconn, tcp_max_syn_backlog).
inline constexpr int kAcceptQueue = 16384;

// Key and value of every setting, in file order.
std::vector<std::pair<std::string, std::string>> Sysctl(const store::Intent& in);

// The forwarding settings among them. The file never carries them: the service manager
// loads the file early at every boot, and a box must not forward before its ruleset is in,
// so the applier sets them itself once its ruleset has loaded.
std::vector<std::pair<std::string, std::string>> ForwardingSysctl(const store::Intent& in);

// The drop-in file: a header comment, a comment naming the forwarding settings left to
// the applier, then "key = value" per other setting.
std::string SysctlText(const store::Intent& in);

}  // namespace brx::render
