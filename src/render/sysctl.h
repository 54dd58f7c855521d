// The kernel settings the box needs (forwarding, SYN cookies, conntrack) and their
// sysctl.d drop-in text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/intent.h"

namespace brx::render {

// Key and value of every setting, in file order.
std::vector<std::pair<std::string, std::string>> Sysctl(const store::Intent& in);

// The drop-in file: a header comment, then "key = value" per setting.
std::string SysctlText(const store::Intent& in);

}  // namespace brx::render
