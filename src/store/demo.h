// The demo intent that `brx seed-demo` writes.
#pragma once

#include "common/ctx.h"
#include "store/store.h"

namespace brx::store {

// Writes the demo rows in one transaction; throws brx::Error("<statement>: <db error>").
void SeedDemo(Store& st, const Ctx& ctx);

}  // namespace brx::store
