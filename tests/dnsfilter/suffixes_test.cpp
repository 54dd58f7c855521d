/*
 * Checks PublicSuffixes, which reduces a host name to its registrable zone via ZoneOf. Each test
 * builds a list, either parsed from rule text, loaded from a file, or default-constructed, and
 * then checks name/zone pairs through ExpectZones. The tests cover three cases: wildcard and
 * exception rules, the fallback to the last two labels when no rule or no list applies, and rules
 * written in UTF-8. AsciiLabel converts a UTF-8 label to its xn-- form, so those rules match names
 * in their on-the-wire spelling.
 */
#include "dnsfilter/suffixes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/skip.h"
#include "support/tempdir.h"

namespace brx::dnsfilter {
namespace {

// One expectation: a queried name and the zone ZoneOf must return for it.
struct Case {
  const char* name;
  const char* zone;
};

// EXPECT rather than ASSERT, so every case is checked. Streaming the name shows which case failed.
void ExpectZones(const PublicSuffixes& list, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(list.ZoneOf(c.name), c.zone) << c.name;
}

// A few rules of each kind, as the list writes them.
constexpr const char* kSample = R"(// ===BEGIN ICANN DOMAINS===
// uk : https://en.wikipedia.org/wiki/.uk
uk
co.uk
au
com.au
com

// ck : https://en.wikipedia.org/wiki/.ck
*.ck
!www.ck

jp
// kawasaki : city of Kawasaki
*.kawasaki.jp
!city.kawasaki.jp
blogspot.com   trailing words on a line are no part of the rule
)";

TEST(PublicSuffixes, RegistrableDomains) {
  const auto list = PublicSuffixes::Parse(kSample);
  // Eleven non-comment lines in kSample, so comments and blank lines are not counted. The words
  // after blogspot.com add no rule.
  EXPECT_EQ(list.Rules(), 11u);
  ExpectZones(list, {
                        {"www.bbc.co.uk", "bbc.co.uk"},
                        {"a.b.bbc.co.uk", "bbc.co.uk"},
                        {"co.uk", "co.uk"},  // a public suffix is its own zone
                        {"example.uk", "example.uk"},
                        {"a.b.example.com.au", "example.com.au"},
                        {"www.example.com", "example.com"},
                        {"x.example.blogspot.com", "example.blogspot.com"},
                        // every label under .ck is a suffix, but www.ck is registrable
                        {"a.b.c.ck", "b.c.ck"},
                        {"b.c.ck", "b.c.ck"},
                        {"c.ck", "c.ck"},
                        {"www.ck", "www.ck"},
                        {"a.www.ck", "www.ck"},
                        {"a.b.c.kawasaki.jp", "b.c.kawasaki.jp"},
                        {"www.city.kawasaki.jp", "city.kawasaki.jp"},
                        {"city.kawasaki.jp", "city.kawasaki.jp"},
                        {"kawasaki.jp", "kawasaki.jp"},
                        // a top-level domain the list does not know: the last two labels
                        {"a.b.example.unknowntld", "example.unknowntld"},
                        {"com", "com"},
                        {"", ""},
                    });
}

TEST(PublicSuffixes, WithoutAListTheLastTwoLabels) {
  const brx::testing::TempDir dir;
  std::string why;
  EXPECT_FALSE(PublicSuffixes::Load(dir.File("missing.dat"), &why));
  EXPECT_EQ(why, "No such file or directory");
  const PublicSuffixes none;
  ExpectZones(none, {{"www.bbc.co.uk", "co.uk"}, {"a.b.example.com", "example.com"}, {"com", "com"}, {"", ""}});
}

// Skipped when the installed list is absent. The bound of 5000 only checks that a full list was
// read.
TEST(PublicSuffixes, TheInstalledList) {
  if (!std::filesystem::exists(std::string(kPublicSuffixList)))
    BRX_SKIP(kPrerequisite) << kPublicSuffixList << " is needed (publicsuffix)";
  std::string why;
  const auto list = PublicSuffixes::Load(std::string(kPublicSuffixList), &why);
  ASSERT_TRUE(list) << why;
  EXPECT_GT(list->Rules(), 5000u);
  ExpectZones(*list, {
                         {"www.bbc.co.uk", "bbc.co.uk"},
                         {"a.b.example.com.au", "example.com.au"},
                         {"www.example.com", "example.com"},
                         {"a.b.c.kawasaki.jp", "b.c.kawasaki.jp"},
                         {"www.city.kawasaki.jp", "city.kawasaki.jp"},
                         {"a.b.example.unknowntld", "example.unknowntld"},
                         // rules the list writes in UTF-8: 公司.cn and ákŋoluokta.no
                         {"www.shop.xn--55qx5d.cn", "shop.xn--55qx5d.cn"},
                         {"www.shop.xn--koluokta-7ya57h.no", "shop.xn--koluokta-7ya57h.no"},
                     });
}

// The expected ASCII forms come from the RFC 3492 samples. Plain ASCII is lowercased, as Example
// becomes example.
TEST(PublicSuffixes, RulesInUTF8MatchNamesAsTheyComeOverTheWire) {
  // RFC 3492's own samples, each label converted as a whole.
  struct Label {
    const char* utf8;
    const char* ascii;
  } labels[] = {
      {"他们为什么不说中文", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"3年B組金八先生", "xn--3b-ww4c5e180e575a65lsy2b"},
      {"ليهمابتكلموشعربي؟", "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"Example", "example"},
  };
  for (const auto& l : labels) EXPECT_EQ(AsciiLabel(l.utf8), l.ascii) << l.utf8;
  // A byte that can never appear in UTF-8 gives nullopt, as do the two malformed inputs below.
  EXPECT_EQ(AsciiLabel("\xff"), std::nullopt);
  EXPECT_EQ(AsciiLabel("a\xc3("), std::nullopt);   // a lead byte without its continuation
  EXPECT_EQ(AsciiLabel("\xed\xa0\x80"), std::nullopt);  // a surrogate

  const auto list = PublicSuffixes::Parse(
      "cn\n"
      "他们为什么不说中文.cn\n"
      "*.ليهمابتكلموشعربي؟\n"
      "!www.ليهمابتكلموشعربي؟\n"
      "bad\xff.test\n"  // not UTF-8: skipped, never matched as something else
      "*.x\xc3(.test\n");
  // Six lines, but the two with invalid UTF-8 are dropped, leaving four rules.
  EXPECT_EQ(list.Rules(), 4u);
  // Since both .test rules were dropped, test has no rule, and a.b.c.test takes the last two
  // labels, c.test.
  ExpectZones(list, {
                        {"a.b.xn--ihqwcrb4cv8a8dqg056pqjye.cn", "b.xn--ihqwcrb4cv8a8dqg056pqjye.cn"},
                        {"a.b.c.xn--egbpdaj6bu4bxfgehfvwxn", "b.c.xn--egbpdaj6bu4bxfgehfvwxn"},
                        {"a.www.xn--egbpdaj6bu4bxfgehfvwxn", "www.xn--egbpdaj6bu4bxfgehfvwxn"},
                        {"a.b.c.test", "c.test"},
                    });
}

}  // namespace
}  // namespace brx::dnsfilter
