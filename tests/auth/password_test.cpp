/*
 * Tests argon2id password hashing and checking. HashPassword writes an encoded text that carries
 * its own parameters, salt and key, and VerifyPassword reads those parameters back from the text,
 * so it also accepts hashes made by the argon2 command-line tool with other settings. The tests
 * cover the default stored form, fresh salts, a changed version field, malformed stored texts and
 * checks running on several threads at once.
 */
#include "auth/password.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>
#include <vector>

#include "common/exec.h"

namespace brx::auth {
namespace {

// Cheap parameters keep the suite quick under the sanitizers; one test covers the defaults.
constexpr ArgonParams kCheap{1024, 1, 2, 32, 16};

// The default text fixes m=65536, t=2 and p=4; the 22 unpadded base64 characters hold a 16-byte
// salt and the 43 hold a 32-byte key. An empty password must fail like a wrong one.
TEST(Password, DefaultHashHasTheStoredFormAndVerifies) {
  std::string h = HashPassword("correct horse");
  EXPECT_TRUE(RE2::FullMatch(h, R"(\$argon2id\$v=19\$m=65536,t=2,p=4\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")) << h;
  EXPECT_TRUE(VerifyPassword("correct horse", h));
  EXPECT_FALSE(VerifyPassword("correct horsf", h));
  EXPECT_FALSE(VerifyPassword("", h));
}

TEST(Password, SaltIsFreshEachTime) {
  // The parameters and the password are the same, so the two texts can differ only because each
  // call draws a new salt.
  EXPECT_NE(HashPassword("pw", kCheap), HashPassword("pw", kCheap));
}

// Hashes from the argon2 reference tool, with parameters other than ours: verify reads the
// parameters from the text.
TEST(Password, VerifiesHashesOfTheArgon2Tool) {
  struct Case {
    // With the argon2 tool, -m N asks for 2^N KiB of memory, and -l 16 gives a 16-byte key where
    // ours is 32 bytes, so verification has to take the key length from the text.
    std::vector<std::string> args;  // after "argon2 <salt>"
  } cases[] = {
      {{"-id", "-t", "3", "-m", "16", "-p", "4"}},
      {{"-id", "-t", "1", "-m", "10", "-p", "1"}},
      {{"-id", "-t", "2", "-m", "12", "-p", "2", "-l", "16"}},
  };
  exec::RealRunner run;
  for (const auto& c : cases) {
    std::vector<std::string> argv{"argon2", "saltsalt"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("-e");
    // The tool reads the password from stdin and takes the salt as its first argument, and -e
    // makes it print only the encoded hash; the first line of its output is therefore the whole
    // stored text.
    auto r = run.Run(Ctx{}, exec::Cmd{argv, std::string("pw")});
    ASSERT_TRUE(r.Ok()) << r.err;
    std::string encoded(r.out.substr(0, r.out.find('\n')));
    EXPECT_TRUE(VerifyPassword("pw", encoded)) << encoded;
    EXPECT_FALSE(VerifyPassword("pw2", encoded)) << encoded;
  }
}

TEST(Password, VersionFieldIsNotChecked) {
  std::string h = HashPassword("pw", kCheap);
  std::string v16 = h;
  v16.replace(v16.find("v=19"), 4, "v=16");
  // Changing v=19 to v=16 still verifies, so the version number has no effect on the result.
  EXPECT_TRUE(VerifyPassword("pw", v16));
}

TEST(Password, MalformedStoredTextsAreFalse) {
  std::string good = HashPassword("pw", kCheap);  // $argon2id$v=19$m=1024,t=1,p=2$salt$key
  auto fields = [&] {
    std::vector<std::string> f;
    size_t start = 0;
    // Splitting on '$' gives an empty first field, because the text starts with '$', then the
    // type, the version and the parameters, so the salt is at index 4 and the key at index 5.
    for (size_t i; (i = good.find('$', start)) != std::string::npos; start = i + 1) f.push_back(good.substr(start, i - start));
    f.push_back(good.substr(start));
    return f;
  }();
  const std::string& salt = fields[4];
  const std::string& key = fields[5];
  std::string cases[] = {
      "",
      "argon2id",
      "$argon2i$v=19$m=1024,t=1,p=2$" + salt + "$" + key,
      "$argon2id$v=19$m=1024,t=1,p=2$" + salt,
      good + "$extra",
      "x" + good,
      "$argon2id$v=19$m=1024,t=1$" + salt + "$" + key,
      "$argon2id$v=19$m=1024,t=1,p=2,x=1$" + salt + "$" + key,
      "$argon2id$v=19$t=1,m=1024,p=2$" + salt + "$" + key,
      "$argon2id$v=19$m=1024x,t=1,p=2$" + salt + "$" + key,
      "$argon2id$v=19$m=-1,t=1,p=2$" + salt + "$" + key,
      "$argon2id$v=19$m=1024,t=0,p=2$" + salt + "$" + key,
      "$argon2id$v=19$m=1024,t=1,p=0$" + salt + "$" + key,
      "$argon2id$v=19$m=1024,t=1,p=256$" + salt + "$" + key,
      "$argon2id$v=19$m=4294967295,t=1,p=2$" + salt + "$" + key,
      "$argon2id$v=19$m=1024,t=1,p=2$" + salt + "==$" + key,
      "$argon2id$v=19$m=1024,t=1,p=2$" + salt + "$" + key + "=",
      "$argon2id$v=19$m=1024,t=1,p=2$" + salt + "$",
      "$argon2id$v=19$m=1024,t=1,p=2$$" + key,
  };
  // Checks that the unaltered text verifies, so each refusal below comes from its one change.
  ASSERT_TRUE(VerifyPassword("pw", good));
  for (const auto& c : cases) EXPECT_FALSE(VerifyPassword("pw", c)) << c;
}

TEST(Password, ConcurrentChecksAllAnswer) {
  std::string h = HashPassword("pw", kCheap);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] { ok += VerifyPassword(i % 2 ? "pw" : "no", h) ? 1 : 0; });
  for (auto& t : ts) t.join();
  // Four of the eight threads pass the right password; a total of exactly 4 means no concurrent
  // check gave a wrong answer.
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace brx::auth
