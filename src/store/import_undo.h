// What a backup import writes beside the whole intent (the accounts, the manual blocks, the
// GeoIP cache of the countries it names and the operator settings), kept as it stood before
// the import, so that the commit-confirm revert of an unconfirmed import can put back
// everything the import changed and not only what a snapshot holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brx::store {

// Inside the import's transaction, before it writes: keeps those rows and settings as they
// are, marked with the newest snapshot id (the import's own apply snapshot comes later).
// The schema_meta key of what KeepBeforeImport kept.
inline constexpr std::string_view kImportUndoKey = "import_undo";

void KeepBeforeImport(Tx& tx, const std::vector<std::string>& geoipCountries, bool settings);

// Inside a revert's transaction that went back to snapshot baseline: when the kept state
// is of an import made after that snapshot, writes it back and forgets it. True when it did.
bool TakeBackImport(Tx& tx, int64_t baseline);

}  // namespace brx::store
