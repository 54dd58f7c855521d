// A damaged database file: told apart from other failures (a busy database, a full disk),
// since trying again cannot mend it, and described for the operator who must restore it.
#pragma once

#include <exception>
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

// The tables whose rows can no longer all be read because the file is damaged, in name
// order; "sqlite_schema" when not even the list of tables can be read. Empty when every
// table reads whole. Reads every row, so it is for after a read failed, not for each start.
std::vector<std::string> UnreadableTables(Store& st);

}  // namespace brx::store
