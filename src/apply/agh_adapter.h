// The real AdGuard Home control client behind AGHControl.
#pragma once

#include <memory>

#include "apply/agh_control.h"
#include "store/store.h"

namespace brx::apply {

// Over agh::Client with the stored control credential (created on first use).
std::shared_ptr<AGHControl> NewAGHControl(store::Store& st);

}  // namespace brx::apply
