// The account and login-policy reads and the TOTP writes against a real database file.
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/accounts.h"

namespace brx::store::testing {
namespace {

// Adds a helper on the shared store fixture that writes admin_user rows directly, so each test
// sets the secret, factor flag and role itself.
class AccountsTest : public StoreTest {
 protected:
  // secret is an SqlValue so a test can store SQL NULL (nullptr) as well as text; the tests rely
  // on ids following insert order, starting at 1.
  void AddUser(const std::string& name, const std::string& role, const SqlValue& secret, int64_t totpOn) {
    Exec("INSERT INTO admin_user(username,pw_hash,totp_secret,totp_enabled,role,created_utc) VALUES(?,?,?,?,?,?)",
         {name, "hash-of-" + name, secret, totpOn, role, std::string("2026-01-01T00:00:00Z")});
  }
};

TEST_F(AccountsTest, LoginAccountAndAccountByIDReadTheRowWithAMissingSecretAsEmpty) {
  // ops gets id 1 with a NULL secret and the factor off; viewer gets id 2 with a secret and the
  // factor on.
  AddUser("ops", "admin", nullptr, 0);
  AddUser("viewer", "readonly", std::string("JBSWY3DP"), 1);

  const auto ops = LoginAccount(*st, "ops");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->PwHash, "hash-of-ops");
  // A NULL totp_secret reads back as an empty string and the lookup still succeeds.
  EXPECT_EQ(ops->TotpSecret, "");
  EXPECT_EQ(ops->TotpEnabled, 0);
  EXPECT_EQ(ops->Role, "admin");
  const auto viewer = LoginAccount(*st, "viewer");
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->TotpSecret, "JBSWY3DP");
  EXPECT_EQ(viewer->TotpEnabled, 1);
  EXPECT_EQ(viewer->Role, "readonly");
  // Names must match in case exactly, and a name that carries a quoted OR clause finds no row.
  EXPECT_FALSE(LoginAccount(*st, "OPS"));
  EXPECT_FALSE(LoginAccount(*st, "ops' OR '1'='1"));

  // The id arrives as text; only a whole decimal number naming an existing row finds an account.
  const auto byID = AccountByID(*st, "2");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->ID, 2);
  EXPECT_EQ(byID->Username, "viewer");
  EXPECT_EQ(byID->TotpSecret, "JBSWY3DP");
  EXPECT_EQ(AccountByID(*st, "1")->TotpSecret, "");
  // Trailing letters, an empty id, an appended OR clause and an unknown id all find nothing.
  for (const char* id : {"3", "2abc", "", "1 OR 1=1"}) EXPECT_FALSE(AccountByID(*st, id)) << id;
}

TEST_F(AccountsTest, AdminsWithTOTPCountsOnlyAdminsWithTheFactorOnAndASecret) {
  EXPECT_EQ(AdminsWithTOTP(*st), 0);
  // Each of these four fails one condition: the factor on, a non-empty secret, or the admin role.
  AddUser("on-no-secret", "admin", nullptr, 1);
  AddUser("on-empty-secret", "admin", std::string(""), 1);
  AddUser("off-with-secret", "admin", std::string("S1"), 0);
  AddUser("readonly-on", "readonly", std::string("S2"), 1);
  EXPECT_EQ(AdminsWithTOTP(*st), 0);
  // Only a row that meets all three conditions is counted.
  AddUser("enrolled", "admin", std::string("S3"), 1);
  EXPECT_EQ(AdminsWithTOTP(*st), 1);
}

TEST_F(AccountsTest, TOTPWritesTakeAFirstSecretAndEnableOnlyTheNamedAccount) {
  AddUser("ops", "admin", nullptr, 0);
  AddUser("kept", "admin", std::string("OLD"), 1);
  auto conn = st->DB();

  // Returns the number of rows changed, and writes only while the account has no secret, so the
  // later calls on id 1, on id 2 (which holds OLD) and on the unknown id 9 change nothing.
  EXPECT_EQ(SetFirstTOTPSecret(conn, 1, "NEW1"), 1);
  EXPECT_EQ(Text("SELECT totp_secret FROM admin_user WHERE id=1"), "NEW1");
  EXPECT_EQ(SetFirstTOTPSecret(conn, 1, "NEW2"), 0);
  EXPECT_EQ(SetFirstTOTPSecret(conn, 2, "NEW3"), 0);
  EXPECT_EQ(Text("SELECT totp_secret FROM admin_user WHERE id=2"), "OLD");
  EXPECT_EQ(SetFirstTOTPSecret(conn, 9, "NEW4"), 0);
  // Storing a secret does not switch the factor on.
  EXPECT_EQ(Int("SELECT totp_enabled FROM admin_user WHERE id=1"), 0);

  // When id and name do not belong to the same row, no row changes and the old secret stays.
  EXPECT_EQ(EnableTOTP(conn, 2, "ops", "X"), 0);  // id and name of two accounts
  EXPECT_EQ(Text("SELECT totp_secret FROM admin_user WHERE id=2"), "OLD");
  // A matching pair overwrites an existing secret, which SetFirstTOTPSecret never does.
  EXPECT_EQ(EnableTOTP(conn, 2, "kept", "REPLACED"), 1);
  EXPECT_EQ(Text("SELECT totp_secret FROM admin_user WHERE id=2"), "REPLACED");
  EXPECT_EQ(EnableTOTP(conn, 1, "ops", "NEW1"), 1);
  EXPECT_EQ(Int("SELECT totp_enabled FROM admin_user WHERE id=1"), 1);
}

TEST_F(AccountsTest, LoginPolicyReadsTheListeners) {
  // The seed: lan on (limit 5, no forced factor), wan off (limit 5, forced factor).
  struct Case {
    const char* setup;
    // Expected LoginRateLimit: the smallest non-zero limit among enabled listeners, or 0 when
    // there is none; for example, lan 0 with wan 7 gives 7, and lan 5 with wan 3 gives 3.
    int64_t rateLimit;
    bool lan, wan;
    // Expected count of enabled listeners with force_2fa set; the flag on the disabled wan row in
    // the seed does not count.
    int64_t forcing;
  } cases[] = {
      {"", 5, true, false, 0},
      {"UPDATE mgmt_listener SET rate_limit=3 WHERE iface='wan'", 5, true, false, 0},
      {"UPDATE mgmt_listener SET enabled=1, rate_limit=3 WHERE iface='wan'", 3, true, true, 1},
      {"UPDATE mgmt_listener SET rate_limit=0 WHERE iface='lan'", 0, true, false, 0},
      {"UPDATE mgmt_listener SET enabled=1, rate_limit=CASE iface WHEN 'lan' THEN 0 ELSE 7 END", 7, true, true, 1},
      {"UPDATE mgmt_listener SET rate_limit=0", 0, true, false, 0},
      {"UPDATE mgmt_listener SET enabled=0", 0, false, false, 0},
      {"UPDATE mgmt_listener SET force_2fa=1 WHERE iface='lan'", 5, true, false, 1},
      {"DELETE FROM mgmt_listener", 0, false, false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.setup);
    // Each case starts again from the same two rows, so the setups do not add up.
    Exec("DELETE FROM mgmt_listener");
    Exec(
        "INSERT INTO mgmt_listener(iface,enabled,port,force_2fa,rate_limit) "
        "VALUES('lan',1,443,0,5),('wan',0,8443,1,5)");
    // An empty setup leaves the seed as it stands.
    if (*k.setup) Exec(k.setup);
    EXPECT_EQ(LoginRateLimit(*st), k.rateLimit);
    EXPECT_EQ(ListenerEnabled(*st, "lan"), k.lan);
    EXPECT_EQ(ListenerEnabled(*st, "wan"), k.wan);
    // A listener name with no row reads as disabled.
    EXPECT_FALSE(ListenerEnabled(*st, "dmz"));
    EXPECT_EQ(ListenersForcing2FA(*st), k.forcing);
  }
}

}  // namespace
}  // namespace brx::store::testing
