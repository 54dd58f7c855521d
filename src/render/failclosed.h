// The ruleset of last resort: built into the program, so that a box whose intent's ruleset
// and kept copy both fail to load still filters. WAN input is dropped except the replies of
// the box's own traffic, the console and SSH answer on the LAN, nothing is forwarded. Its
// text depends on nothing nft could refuse: a value that does not fit is left out.
#pragma once

#include <cstdint>
#include <string>

#include "store/intent.h"

namespace brx::render {

inline constexpr int kSSHPort = 22;
inline constexpr int kConsolePort = 443;

struct FailClosedInputs {
  std::string lan = "lan0";            // the LAN interface; left out unless a plain interface name
  std::string lanAddress;              // the LAN address; "" or not IPv4: any address on the LAN
  int64_t consolePort = kConsolePort;  // outside 1..65535: the default
  bool operator==(const FailClosedInputs&) const = default;
};

// What the intent says of its LAN management, for the fail-closed ruleset.
FailClosedInputs FailClosedFor(const store::Intent& in, const std::string& lanIface);

// The whole ruleset, ending in "\n".
std::string FailClosedRuleset(const FailClosedInputs& in);
// What it leaves open, for the log: "only the console (port 443) and SSH (port 22) answer on lan0".
std::string FailClosedOpening(const FailClosedInputs& in);

}  // namespace brx::render
