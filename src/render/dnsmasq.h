// dnsmasq as a DHCP server only (port=0: AdGuard Home owns DNS), one pool per LAN subnet
// that serves DHCP.
#pragma once

#include <cstdint>
#include <string>

#include "common/log.h"
#include "render/inputs.h"
#include "store/intent.h"

namespace brx::render {

// The configuration text, or "" when no subnet serves DHCP. A subnet whose address or
// range does not parse as IPv4 is left out with a log line.
std::string DnsmasqDHCP(const store::Intent& in, const Inputs& inputs, const LogFn& log = {});

// The dotted netmask of a prefix length ("255.255.240.0" for 20).
std::string netmaskFor(int64_t prefix);

}  // namespace brx::render
