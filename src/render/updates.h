// The APT drop-in that switches the system's periodic package updates on or off.
#pragma once

#include <string>

#include "store/intent.h"

namespace brx::render {

// Both periodic switches are "1" only when the patch mode is exactly "auto".
std::string AptPeriodic(const store::Intent& in);

}  // namespace brx::render
