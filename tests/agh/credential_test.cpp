/*
 * Exercises the control credential helpers: bcrypt hashing and checking, random URL-safe secrets,
 * and the store-backed pair that creates and reads the control account. EnsureControlCredential
 * keeps the password and its hash under two meta keys and returns them with the user "brx". A
 * second call, a reopened store or several racing first calls all give back the stored password. A
 * hash that no longer matches the password is rebuilt from that password, while an empty password
 * or one with a line break is replaced with a new one and hashed again. ReadControlCredential
 * returns nothing until a matching pair is stored, and it works on a read-only store.
 */
#include "agh/credential.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "support/tempdir.h"

namespace brx::agh {
namespace {

// True when every character is an ASCII letter or digit, '-' or '_', which is the base64url
// alphabet without padding. An empty string passes. The cast to unsigned char keeps isalnum
// defined for bytes above 127.
bool URLSafe(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

// Two hashes of one password must differ because each gets its own salt, yet both must verify.
// Near misses of the password (one letter changed, empty, a trailing space) must fail. Malformed
// hashes (empty, "*0", plain text, another crypt scheme, a truncated bcrypt string) must be
// rejected with false rather than matched.
TEST(Bcrypt, HashAndVerify) {
  std::string h1 = BcryptHash("correct horse");
  std::string h2 = BcryptHash("correct horse");
  EXPECT_TRUE(h1.starts_with("$2b$10$")) << h1;
  EXPECT_EQ(h1.size(), 60u);
  EXPECT_NE(h1, h2);  // fresh salt each time
  EXPECT_TRUE(BcryptMatches("correct horse", h1));
  EXPECT_TRUE(BcryptMatches("correct horse", h2));
  for (const char* wrong : {"correct horsf", "", "correct horse "}) EXPECT_FALSE(BcryptMatches(wrong, h1)) << wrong;
  for (const char* bad : {"", "*0", "plain", "$1$abc$def", "$2b$10$short"}) EXPECT_FALSE(BcryptMatches("x", bad)) << bad;
}

// The lengths fit an unpadded base64url encoding of the argument counted in bytes. An argument of
// 3 gives 24 bits, exactly four 6-bit characters. The 43 characters of the default fit 32 bytes,
// since 256 bits / 6 rounds up to 43.
TEST(Secret, RandomAndURLSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = RandomURLSafeSecret();
    EXPECT_EQ(s.size(), 43u);
    EXPECT_TRUE(URLSafe(s)) << s;
    seen.insert(s);
  }
  // All 50 secrets must be distinct: a single repeat would leave 49 in the set.
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(RandomURLSafeSecret(3).size(), 4u);
}

// Each Open reopens the same database file in the test's temporary directory. A test can close one
// store, open another and check what persisted.
class CredentialStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<store::Store> Open() { return store::Store::Open(dir_.File("intent.db")); }
  testing::TempDir dir_;
};

TEST_F(CredentialStoreTest, CreatedOnceThenStable) {
  ControlCredential first;
  {
    auto st = Open();
    EXPECT_FALSE(ReadControlCredential(*st));
    first = EnsureControlCredential(*st);
    EXPECT_EQ(first.user, "brx");
    EXPECT_EQ(first.password.size(), 43u);
    EXPECT_TRUE(URLSafe(first.password));
    EXPECT_TRUE(BcryptMatches(first.password, first.password_hash));
    EXPECT_EQ(st->GetMeta(kControlPasswordKey), first.password);
    EXPECT_EQ(st->GetMeta(kControlPasswordHashKey), first.password_hash);

    // A second call on the same store must return the stored pair, not mint a new password, so the
    // rendered file does not change.
    ControlCredential again = EnsureControlCredential(*st);
    EXPECT_EQ(again.password, first.password);
    EXPECT_EQ(again.password_hash, first.password_hash);  // the rendered file stays the same
  }
  // The first store was closed when the block ended, so this checks the credential survived on
  // disk.
  auto st = Open();
  EXPECT_EQ(EnsureControlCredential(*st).password_hash, first.password_hash);

  struct stat sb {};
  ASSERT_EQ(::stat(dir_.File("intent.db").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "the secret's database must be readable by its owner only";
}

TEST_F(CredentialStoreTest, RepairsAMissingOrStaleHashKeepingThePassword) {
  auto st = Open();
  ControlCredential c = EnsureControlCredential(*st);

  // An empty hash, a valid hash of another password and text that is not a hash each make the read
  // fail. Each must be rebuilt from the kept password and written back.
  for (std::string stale : {std::string(""), BcryptHash("another password"), std::string("garbage")}) {
    st->SetMeta(kControlPasswordHashKey, stale);
    EXPECT_FALSE(ReadControlCredential(*st));
    ControlCredential fixed = EnsureControlCredential(*st);
    EXPECT_EQ(fixed.password, c.password);
    EXPECT_NE(fixed.password_hash, stale);
    EXPECT_TRUE(BcryptMatches(c.password, fixed.password_hash));
    EXPECT_EQ(st->GetMeta(kControlPasswordHashKey), fixed.password_hash);
  }

  // An emptied or corrupted password is replaced, and the hash follows it.
  for (std::string broken : {std::string(""), std::string("pw\nwith newline")}) {
    st->SetMeta(kControlPasswordKey, broken);
    ControlCredential fresh = EnsureControlCredential(*st);
    EXPECT_NE(fresh.password, broken);
    EXPECT_EQ(fresh.password.size(), 43u);
    EXPECT_TRUE(BcryptMatches(fresh.password, fresh.password_hash));
  }
}

// The credential is created through a writable store, then read through a read-only one, where
// only reading is possible.
TEST_F(CredentialStoreTest, ReadOnlyStoreOnlyReads) {
  ControlCredential c;
  {
    auto st = Open();
    c = EnsureControlCredential(*st);
  }
  auto ro = store::Store::OpenReadOnly(dir_.File("intent.db"));
  auto got = ReadControlCredential(*ro);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user, "brx");
  EXPECT_EQ(got->password, c.password);
  EXPECT_EQ(got->password_hash, c.password_hash);
}

// Two processes' first applies at once must agree on one password.
TEST_F(CredentialStoreTest, ConcurrentFirstUseAgrees) {
  { Open(); }
  // The file was created by the lone Open above before any thread starts, so the four threads race
  // only on creating the credential.
  std::vector<ControlCredential> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto st = Open();
      got[i] = EnsureControlCredential(*st);
    });
  for (auto& t : threads) t.join();
  for (const auto& c : got) {
    EXPECT_EQ(c.password, got[0].password);
    EXPECT_EQ(c.password_hash, got[0].password_hash);
  }
}

}  // namespace
}  // namespace brx::agh
