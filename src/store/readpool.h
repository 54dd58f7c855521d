// Read-only connections beside the store's one, for the small reads every request makes (the
// session check, the login policy's flags). In WAL mode a reader never waits for a writer,
// so these never wait for the store's lock, nor for an apply that holds it for seconds. Each
// connection keeps the statements it ran prepared.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace brx::store {

class ReadPool {
 public:
  // path: the database as the store was opened with it.
  explicit ReadPool(const std::string& path);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // The first row of one query, its own read transaction: it sees every commit made before
  // it began, by this process or another. Throws brx::Error when the database cannot say.
  std::optional<SqlRow> QueryRow(std::string_view sql, const SqlArgs& args = {});

 private:
  struct Reader;
  std::unique_ptr<Reader> take();
  void give(std::unique_ptr<Reader> r);

  std::string file_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Reader>> idle_;
};

}  // namespace brx::store
