#include "store/meta.h"

#include <string>

namespace brx::store {

std::optional<std::string> ReadMeta(ReadPool& reads, std::string_view key) {
  auto row = reads.QueryRow("SELECT value FROM schema_meta WHERE key=?", {std::string(key)});
  if (!row) return std::nullopt;
  return AsText((*row)[0]);
}

void DeleteMeta(SqlRunner& db, std::string_view key) {
  db.Exec("DELETE FROM schema_meta WHERE key=?", {std::string(key)});
}

}  // namespace brx::store
