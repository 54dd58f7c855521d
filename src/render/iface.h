// The data-plane interface names every renderer prints: "wan0" and "lan0" until an apply
// names them after the ports whose MAC addresses are provisioned.
#pragma once

#include <string>

namespace brx::render {

std::string WAN();
std::string LAN();
// Empty names leave the current ones as they are.
void SetDataplaneIfaces(const std::string& wan, const std::string& lan);

}  // namespace brx::render
