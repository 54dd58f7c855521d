// A network interface's link as the kernel reports it in <sys/class/net>/<iface>/operstate:
// the one reader the alerts and the health answer share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brx::workers {

enum class LinkState : uint8_t { Up, Down, Unknown };

// "up" is Up; "down", "lowerlayerdown", "notpresent" and "dormant" are Down. Anything else
// (the kernel's own "unknown", a missing or unreadable file, a name that is no interface's)
// is Unknown: the box cannot tell.
LinkState ReadLinkState(const std::string& sysClassNet, const std::string& iface);

// "up", "down" or "unknown".
std::string_view LinkStateText(LinkState s);

}  // namespace brx::workers
