// The renderers' run-time inputs, found one way for every pass and for `brx render`.
#pragma once

#include <string>

#include "render/inputs.h"
#include "store/store.h"

namespace brx::apply {

// The data-plane interfaces are the ports whose MAC addresses stand under the settings keys
// wan_mac and lan_mac. A port not found (or whose name is unfit to print) keeps previous's
// name, so a name once found stays for the life of the applier.
render::Inputs RenderInputs(store::Store& st, const std::string& sys_class_net, const render::Inputs& previous = {});

// The entry of sys_class_net (visited by name) whose address file holds mac, compared
// trimmed and in lower case; "" for an empty mac or no match.
std::string IfaceByMAC(const std::string& sys_class_net, const std::string& mac);

}  // namespace brx::apply
