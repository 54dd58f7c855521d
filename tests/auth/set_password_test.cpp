// `brx set-password` against a real database: the stored hash verifies with our own check.
#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>

#include "auth/password.h"
#include "common/exec.h"
#include "support/tempdir.h"

namespace brx::auth {
namespace {

// Returns the hash and the role joined by '|' in one column, or an empty string when there is no
// such user; callers split at the first '|'.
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
  // Each test starts from a database made by the binary's seed-demo command, which already holds
  // an admin row.
  void SetUp() override { ASSERT_TRUE(run.Run(Ctx{}, {BRX_BINARY, "seed-demo", "--db", db}).Ok()); }
};

TEST_F(SetPassword, ReplacesTheDemoPlaceholderAndAddsAccounts) {
  // The password is fed on stdin with a trailing newline, and it verifies without that newline, so
  // the command strips it; the second run sends no newline at all.
  auto r = run.Run(Ctx{}, exec::Cmd{{BRX_BINARY, "set-password", "--db", db}, "s3cret-pass\n"});
  ASSERT_TRUE(r.Ok()) << r.err;
  std::string row = HashOf(db, "admin");
  // The last six characters are the role separator and the role; everything before them is the
  // hash.
  ASSERT_EQ(row.substr(row.size() - 6), "|admin");
  EXPECT_TRUE(VerifyPassword("s3cret-pass", row.substr(0, row.size() - 6)));

  r = run.Run(Ctx{}, exec::Cmd{{BRX_BINARY, "set-password", "--db", db, "--user", "ro", "--role", "readonly"},
                               "another-pass"});
  ASSERT_TRUE(r.Ok()) << r.err;
  row = HashOf(db, "ro");
  EXPECT_TRUE(VerifyPassword("another-pass", row.substr(0, row.find('|'))));
  EXPECT_EQ(row.substr(row.find('|') + 1), "readonly");
}

TEST_F(SetPassword, HoldsToThePasswordRuleAtItsEdges) {
  struct Case {
    std::string password;
    bool taken;
  };
  // The accepted lengths run from 8 to 1024: seven characters and 1025 characters are refused,
  // while eight and exactly 1024 are taken.
  const Case cases[] = {
      {"short", false},
      {"seven77", false},
      {std::string(1025, 'x'), false},
      {"eight888", true},
      {std::string(1024, 'y'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.size());
    const std::string before = HashOf(db, "admin");
    auto r = run.Run(Ctx{}, exec::Cmd{{BRX_BINARY, "set-password", "--db", db}, c.password + "\n"});
    if (!c.taken) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "set-password: " + std::string(kPasswordRule) + "\n");
      // A refused password exits with status 1, prints exactly the shared rule text after the
      // command name, and leaves the stored hash as it was.
      EXPECT_EQ(HashOf(db, "admin"), before);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.err;
    const std::string row = HashOf(db, "admin");
    EXPECT_TRUE(VerifyPassword(c.password, row.substr(0, row.find('|'))));
  }
}

}  // namespace
}  // namespace brx::auth
