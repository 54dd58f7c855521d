// The nftables ruleset: one script that replaces the box's whole packet-filter
// configuration in a single load. A pure function of the intent and the interface names.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "render/inputs.h"
#include "store/intent.h"

namespace brx::render {

// A row of the intent that the ruleset leaves out, and why ("lan_port \"-80\" is not a port
// or range").
struct LeftOutRow {
  std::string table;  // "port_forward", "vpn_acl", "never_block", "blocked_ip", "threat_ip_rule"
  int64_t id = 0;
  std::string why;
  bool operator==(const LeftOutRow&) const = default;
};

// The whole ruleset, ending in "\n". Never throws: values that nft would refuse are left
// out (or replaced by their safe equivalent) and reported through log; the rows left out
// are also listed in leftOut when given.
std::string Nftables(const store::Intent& in, const Inputs& inputs, const LogFn& log = {},
                     std::vector<LeftOutRow>* leftOut = nullptr);

// Whether DNS scoping is on (some enabled subnet is denied DNS), and the networks that may
// query the box's resolver when it is.
std::pair<bool, std::vector<std::string>> dnsScopedLAN(const store::Intent& in);

// The IPv4 network of address as "a.b.c.d/n" ("" when address is not IPv4; an IPv4-mapped
// IPv6 form counts as IPv4). A prefix outside 1..32 is taken as 24.
std::string lanNetCIDR(const std::string& address, int64_t prefix);

}  // namespace brx::render
