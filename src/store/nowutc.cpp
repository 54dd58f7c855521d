/*
 * Current system-clock time formatted as RFC 3339 text.
 */
#include "common/timefmt.h"
#include "store/store.h"

namespace brx::store {

std::string nowUTC() { return FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace brx::store
