/*
 * Reads and sets single fields of system_settings row 1 through the caller's runner, inside
 * whatever transaction that runner holds.
 */
#include "store/system.h"

#include <cstdint>

namespace brx::store {

void SetPanicMode(SqlRunner& db, bool on) {
  db.Exec("UPDATE system_settings SET panic_mode=? WHERE id=1", {int64_t(on ? 1 : 0)});
}

int64_t CommitConfirmMinutes(SqlRunner& db) {
  auto row = db.QueryRow("SELECT commit_confirm_minutes FROM system_settings WHERE id=1");
  return row ? AsInt((*row)[0]) : 0;
}

}  // namespace brx::store
