// The real AdGuard Home control client behind AGHControl.
#pragma once

#include <memory>
#include <string>

#include "agh/client.h"
#include "apply/agh_control.h"
#include "store/store.h"

namespace brx::apply {

// Over agh::Client with the stored control credential (created on first use), at base.
std::shared_ptr<AGHControl> NewAGHControl(store::Store& st, std::string base = agh::kControlBase);

}  // namespace brx::apply
