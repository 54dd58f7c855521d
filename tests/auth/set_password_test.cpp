// `brx set-password` against a real database: the stored hash verifies with our own check.
#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "auth/password.h"
#include "common/exec.h"
#include "support/tempdir.h"

namespace brx::auth {
namespace {

std::string HashOf(const std::string& db, const std::string& user) {
  SQLite::Database d(db, SQLite::OPEN_READONLY);
  SQLite::Statement q(d, "SELECT pw_hash||'|'||role FROM admin_user WHERE username=?");
  q.bind(1, user);
  return q.executeStep() ? q.getColumn(0).getString() : "";
}

struct SetPassword : ::testing::Test {
  testing::TempDir tmp;
  const std::string db = tmp.File("intent.db");
  exec::RealRunner run;
  void SetUp() override { ASSERT_TRUE(run.Run(Ctx{}, {BRX_BINARY, "seed-demo", "--db", db}).Ok()); }
};

TEST_F(SetPassword, ReplacesTheDemoPlaceholderAndAddsAccounts) {
  auto r = run.Run(Ctx{}, exec::Cmd{{BRX_BINARY, "set-password", "--db", db}, "s3cret-pass\n"});
  ASSERT_TRUE(r.Ok()) << r.err;
  std::string row = HashOf(db, "admin");
  ASSERT_EQ(row.substr(row.size() - 6), "|admin");
  EXPECT_TRUE(VerifyPassword("s3cret-pass", row.substr(0, row.size() - 6)));

  r = run.Run(Ctx{}, exec::Cmd{{BRX_BINARY, "set-password", "--db", db, "--user", "ro", "--role", "readonly"},
                               "another-pass"});
  ASSERT_TRUE(r.Ok()) << r.err;
  row = HashOf(db, "ro");
  EXPECT_TRUE(VerifyPassword("another-pass", row.substr(0, row.find('|'))));
  EXPECT_EQ(row.substr(row.find('|') + 1), "readonly");
}

TEST_F(SetPassword, RefusesAShortPasswordAndChangesNothing) {
  auto r = run.Run(Ctx{}, exec::Cmd{{BRX_BINARY, "set-password", "--db", db}, "short\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(HashOf(db, "admin"), "!|admin");
}

}  // namespace
}  // namespace brx::auth
