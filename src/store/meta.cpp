#include "store/meta.h"

#include <string>

namespace brx::store {

void DeleteMeta(SqlRunner& db, std::string_view key) {
  db.Exec("DELETE FROM schema_meta WHERE key=?", {std::string(key)});
}

}  // namespace brx::store
