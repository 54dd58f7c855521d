// The LAN interface's address and prefix (lan_iface row 1) as the live views read it.
#pragma once

#include <optional>

#include "store/store.h"

namespace brx::store {

// Address and Prefix of row 1; nullopt when the row is missing.
std::optional<LanIface> LanAddress(SqlRunner& db);

}  // namespace brx::store
