// What the renderers need besides the intent: facts of the running box, found at run time
// and handed to each renderer that prints them, so rendering stays a pure function.
#pragma once

#include <string>
#include <string_view>

namespace brx::render {

struct Inputs {
  std::string wan = "wan0";  // the WAN data-plane interface
  std::string lan = "lan0";  // the LAN data-plane interface
  bool operator==(const Inputs&) const = default;
};

// A name fit to print into a ruleset, a script or a configuration file as it is: 1 to 15
// letters, digits, '.', '_' or '-'.
bool IsIfaceName(std::string_view name);

}  // namespace brx::render
