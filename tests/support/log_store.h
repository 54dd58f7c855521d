// Log-store options for tests. A test's few rows in a temporary directory are not what the
// free-space floor guards against, and how full the build machine's disk happens to be must
// not decide a test; the tests of the floor itself set their own probe and floor.
#pragma once

#include "logstore/store.h"

namespace brx::testing {

inline logstore::Options LogStoreWithoutDiskFloor() {
  logstore::Options o;
  o.MinFreeBytes = 0;
  return o;
}

}  // namespace brx::testing
