// The read pool, whose connections keep their statements prepared: the next read sees what
// another connection committed in between, also after a query that stopped at its first row;
// a schema change and a failed statement leave the next use sound.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "store/readpool.h"

namespace brx::store::testing {
namespace {

class Statements : public StoreTest {
 protected:
  struct Reader {
    const char* name;
    std::function<std::optional<SqlRow>(Store&, const std::string&)> row;
  };
  const std::vector<Reader> readers = {
      {"the store's connection", [](Store& s, const std::string& sql) { return s.DB().QueryRow(sql); }},
      {"the read pool", [this](Store&, const std::string& sql) { return reads.QueryRow(sql); }},
  };
  ReadPool reads{Path()};
  std::string First(const Reader& r, const std::string& sql) {
    auto row = r.row(*st, sql);
    return row ? AsText((*row)[0]) : "<no row>";
  }
  void Other(const std::string& sql) {
    SQLite::Database other(Path(), SQLite::OPEN_READWRITE, 5000);
    other.exec(sql);
  }
};

TEST_F(Statements, NextReadSeesAnotherConnectionsCommit) {
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    Exec("INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c')");
    const std::string sql = "SELECT v FROM t ORDER BY k";
    EXPECT_EQ(First(r, sql), "a");
    Other("UPDATE t SET v='x' WHERE k=1");
    EXPECT_EQ(First(r, sql), "x");
    Other("DELETE FROM t WHERE k=1");
    EXPECT_EQ(First(r, sql), "b");
  }
}

TEST_F(Statements, SchemaChangesAndFailuresLeaveTheNextUseSound) {
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    Exec("DROP TABLE IF EXISTS t");
    Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
    Exec("INSERT INTO t VALUES (1,'a')");
    const std::string sql = "SELECT v FROM t";
    EXPECT_EQ(First(r, sql), "a");
    Other("DROP TABLE t; CREATE TABLE t(k INTEGER PRIMARY KEY, w TEXT, v TEXT); INSERT INTO t VALUES (1,'w','v')");
    EXPECT_EQ(First(r, sql), "v");
    Other("DROP TABLE t");
    EXPECT_THROW(r.row(*st, sql), std::exception);
    Other("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (7,'back')");
    EXPECT_EQ(First(r, sql), "back");
  }
}

}  // namespace
}  // namespace brx::store::testing
