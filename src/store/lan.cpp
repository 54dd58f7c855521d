/*
 * Reads address and prefix of lan_iface row 1 into a LanIface with ID 1, or nullopt without that
 * row.
 */
#include "store/lan.h"

namespace brx::store {

std::optional<LanIface> LanAddress(SqlRunner& db) {
  auto row = db.QueryRow("SELECT address,prefix FROM lan_iface WHERE id=1");
  if (!row) return std::nullopt;
  LanIface lan;
  lan.ID = 1;
  lan.Address = AsText((*row)[0]);
  lan.Prefix = AsInt((*row)[1]);
  return lan;
}

}  // namespace brx::store
