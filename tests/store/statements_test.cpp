// The read pool, whose connections keep their statements prepared: the next read sees what
// another connection committed in between, also after a query that stopped at its first row;
// a schema change and a failed statement leave the next use sound. Its commit mark moves with
// every commit of any writer, and only then.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>
#include <string>
#include <vector>

#include "common/exec.h"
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

// Runs sql in a separate sqlite3 process; whether it succeeded.
bool OtherProcess(const std::string& path, const std::string& sql) {
  exec::RealRunner real;
  return real.Run(Ctx(), {"sqlite3", "-bail", path, sql}).Ok();
}

TEST_F(Statements, CommitMarkMovesWithEveryCommitOfAnyWriter) {
  Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)");
  struct Case {
    const char* name;
    std::function<void()> commit;
  };
  const std::vector<Case> cases = {
      {"the store's connection", [this] { Exec("INSERT INTO t(v) VALUES ('store')"); }},
      {"another connection", [this] { Other("INSERT INTO t(v) VALUES ('other')"); }},
      {"another process", [this] { ASSERT_TRUE(OtherProcess(Path(), "INSERT INTO t(v) VALUES ('cli')")); }},
      {"another process after emptying the WAL",
       [this] { ASSERT_TRUE(OtherProcess(Path(), "PRAGMA wal_checkpoint(TRUNCATE); UPDATE t SET v='again'")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = reads.LastCommit();
    ASSERT_TRUE(before.has_value());
    // Reads, also by another process, leave it as it is.
    EXPECT_TRUE(reads.QueryRow("SELECT count(*) FROM t").has_value());
    ASSERT_TRUE(OtherProcess(Path(), "SELECT count(*) FROM t"));
    EXPECT_EQ(reads.LastCommit(), before);
    c.commit();
    const auto after = reads.LastCommit();
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after, before);
  }
}

// The pool's lock keeps the database in WAL mode, where the mark is read: another process
// cannot switch it to a rollback journal, whose commits would leave the mark alone.
TEST_F(Statements, AnotherProcessCannotTakeTheDatabaseOutOfWALWhileThePoolWatches) {
  st.reset();
  ReadPool alone(Path());
  ASSERT_TRUE(alone.LastCommit().has_value());
  EXPECT_FALSE(OtherProcess(Path(), "PRAGMA journal_mode=DELETE"));
  SQLite::Database other(Path(), SQLite::OPEN_READONLY);
  EXPECT_EQ(other.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_TRUE(alone.LastCommit().has_value());
}

TEST_F(Statements, NoCommitMarkWithARollbackJournal) {
  const std::string path = dir.File("plain.db");
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('a')");
  }
  ReadPool plain(path);
  EXPECT_FALSE(plain.LastCommit().has_value());
  auto row = plain.QueryRow("SELECT v FROM t");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(AsText((*row)[0]), "a");
}

}  // namespace
}  // namespace brx::store::testing
