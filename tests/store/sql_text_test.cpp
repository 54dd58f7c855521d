// Statements on the databases are written in the two store modules only: every other module
// asks a store function named for what it answers. A statement that leaks out again (into
// the apply, a command, the API or a worker) fails here with its file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace brx::store::testing {
namespace {

namespace sfs = std::filesystem;

// A string literal that holds a statement or its head.
const std::regex kStatement(
    R"re("[^"]*(SELECT [^"]* FROM|INSERT (OR [A-Z]+ )?INTO|UPDATE [a-z_]+ SET|DELETE FROM|CREATE (TABLE|INDEX)|ALTER TABLE|DROP TABLE|PRAGMA [a-z_]+|BEGIN IMMEDIATE))re");

std::vector<std::string> StatementsOutsideTheStores() {
  const sfs::path src = BRX_SOURCE_DIR "/src";
  std::vector<std::string> found;
  for (const auto& e : sfs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    const auto module = sfs::relative(e.path(), src).begin()->string();
    if (module == "store" || module == "logstore") continue;
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      if (std::regex_search(line, kStatement))
        found.push_back(sfs::relative(e.path(), src).string() + ":" + std::to_string(n) + ": " + line);
  }
  return found;
}

TEST(SqlText, OnlyTheStoreModulesWriteStatements) {
  for (const auto& hit : StatementsOutsideTheStores()) ADD_FAILURE() << hit;
}

TEST(SqlText, TheSearchFindsTheFormsStatementsTake) {
  for (const char* line :
       {R"x(db.QueryRow("SELECT value FROM schema_meta WHERE key=?", {k});)x",
        R"x(tx.Exec("DELETE FROM schema_meta WHERE key=?", {k});)x",
        R"x("INSERT INTO config_snapshot(created_utc,label) ")x", R"x(tx.Exec("INSERT OR IGNORE INTO t VALUES (1)");)x",
        R"x(tx.Exec("UPDATE config_snapshot SET confirmed=1 WHERE id=?", {id});)x",
        R"x(db.exec("PRAGMA foreign_keys = ON");)x"})
    EXPECT_TRUE(std::regex_search(std::string(line), kStatement)) << line;
  for (const char* line : {R"x(logf("update failed: {}", e.what());)x", R"x(// SELECT the rows from the table)x",
                           R"x(throw Error("Select a profile first");)x"})
    EXPECT_FALSE(std::regex_search(std::string(line), kStatement)) << line;
}

}  // namespace
}  // namespace brx::store::testing
