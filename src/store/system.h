// The box-wide settings of system_settings row 1 read or flipped outside the table engine.
#pragma once

#include <cstdint>

#include "store/store.h"

namespace brx::store {

// The panic switch: on drops all inbound traffic but management from the next apply on.
void SetPanicMode(SqlRunner& db, bool on);
// How long a risky change waits for its confirmation, in minutes; 0 when the row is missing.
int64_t CommitConfirmMinutes(SqlRunner& db);

}  // namespace brx::store
