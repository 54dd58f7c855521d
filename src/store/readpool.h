// Read-only connections beside the store's one, for the small reads every request makes (the
// session check, the login policy's flags). In WAL mode a reader never waits for a writer,
// so these never wait for the store's lock, nor for an apply that holds it for seconds. Each
// connection keeps the statements it ran prepared.
#pragma once

#include <array>
#include <atomic>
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

  // A mark of the last commit that changed the database, by any connection of any process:
  // it differs from every earlier mark once such a commit has completed, so a result read
  // after an equal mark was taken is still what a query would read now. Read from the WAL
  // index the connections share, without a transaction; nullopt when the database cannot
  // say (not in WAL mode, a commit being published just now), and then only a query knows.
  using CommitMark = std::array<unsigned char, 48>;
  std::optional<CommitMark> LastCommit();

 private:
  struct Reader;
  struct Watch;
  Watch* watch();
  std::unique_ptr<Reader> take();
  void give(std::unique_ptr<Reader> r);

  std::string file_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Reader>> idle_;
  std::mutex watchMu_;
  std::unique_ptr<Watch> watch_;  // set once, then read without the lock
  std::atomic<Watch*> watchReady_{nullptr};
  bool watchTried_ = false;
};

}  // namespace brx::store
