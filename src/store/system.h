// The box-wide switches of system_settings row 1 that the API flips outside the table engine.
#pragma once

#include "store/store.h"

namespace brx::store {

// The panic switch: on drops all inbound traffic but management from the next apply on.
void SetPanicMode(Store& st, bool on);

}  // namespace brx::store
