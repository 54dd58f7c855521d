// A damaged database file: told apart from other failures (a busy database, a full disk),
// since trying again cannot mend it, and described for the operator who must restore it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/store.h"

namespace brx::store {

// What a statement throws when SQLite finds the file damaged or not a database at all.
class DamagedError : public Error {
 public:
  using Error::Error;
};

// Whether e, or any cause nested in it, is a DamagedError.
bool IsDamaged(const std::exception& e);

// Damage that statements of this process met in a database file: when first, what SQLite
// said then, and how many statements met it since. A damaged page shows only to the
// statement that reads it, so a running daemon learns of it here, from whichever reader
// (a sign-in, a listing, a loop) came upon it.
struct DamageSeen {
  std::string firstUTC;
  std::string cause;
  uint64_t count = 0;
};
// What statements met in the store's file so far; nullopt while none met damage.
std::optional<DamageSeen> DamageSeenIn(Store& st);

// How an operator restores a box whose intent database at dbPath is damaged ("stop brx,
// move ... under Settings > Backup & reset").
std::string RestoreSteps(const std::string& dbPath);
// Where else the intent alone is kept; exportDir: the nightly export's directory, "" when
// unknown.
std::string IntentElsewhere(const std::string& exportDir);

// The tables whose rows can no longer all be read because the file is damaged, in name
// order; "sqlite_schema" when not even the list of tables can be read. Empty when every
// table reads whole. Reads every row, so it is for after a read failed, not for each start.
std::vector<std::string> UnreadableTables(Store& st);

}  // namespace brx::store
