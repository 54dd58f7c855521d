// Configuration snapshots written outside an apply.
#pragma once

#include <string>

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// In one transaction, a confirmed "nightly" snapshot of intentJSON taken at createdUTC,
// stamped with the stored schema version.
void AddNightlySnapshot(const Ctx& ctx, Store& st, const std::string& createdUTC, const std::string& intentJSON);

}  // namespace brx::store
