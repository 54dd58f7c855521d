#include "workers/feedparse.h"

#include <gtest/gtest.h>

namespace brx::workers {
namespace {

using Rules = std::vector<std::string>;

TEST(ParseFeed, EveryKind) {
  struct Case {
    const char* kind;
    const char* body;
    Rules want;
  } cases[] = {
      {"hosts", "0.0.0.0 Ads.Example.COM.\n127.0.0.1 localhost\n", {"||ads.example.com^"}},
      {"hosts", "tracker.example.net\n", {"||tracker.example.net^"}},
      {"hosts", "# comment\r\n0.0.0.0\tx.example y.example\r\n! also\n\n", {"||x.example^"}},
      {"adblock",
       "||a.example^\n||b.example\n||c.example^$important\n@@||d.example^\n/ads[0-9]+/\ne.example\n",
       {"||a.example^", "||b.example^", "||c.example^$important", "@@||d.example^", "/ads[0-9]+/", "||e.example^"}},
      {"adblock", "*.wild.example\n||*.star.example^\n", {"*.wild.example", "||*.star.example^"}},
      {"domains", "a.example # note\n", {}},
      {"domains", "one.example\nTWO.example.\n0.0.0.0 three.example\n",
       {"||one.example^", "||two.example^", "||three.example^"}},
      {"plain", "b.example\na.example\nb.example\n", {"||b.example^", "||a.example^"}},
      {"adblock", "! only\n# comments\n\n", {}},
      // Names outside the allowed characters, with a slash or without a dot are dropped.
      {"domains", "ex%ample.com\nexample.com/path\nlocalhost\nbücher.example\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFeed(c.kind, c.body), c.want) << c.kind << ": " << c.body;
}

// A rule for a bare top-level domain would block every name under it.
TEST(ParseFeed, NeverATopLevelDomain) {
  const char* body =
      "||com^\n||net\n||COM.^\n||org..^\n||.io^\n||*^\ncom\ncom.\n0.0.0.0 com\n.com\ncom..\n||x.example^\n";
  const Rules want = {"||x.example^"};
  EXPECT_EQ(parseFeed("adblock", body), want);
  EXPECT_EQ(parseFeed("hosts", "0.0.0.0 com\n0.0.0.0 com..\n0.0.0.0 .org\n0.0.0.0 x.example\n"), want);
  EXPECT_EQ(parseFeed("domains", "com\ncom..\n.org\nx.example\n"), want);
  // With options the rule is kept as written, but it is never a plain rule of the set.
  EXPECT_EQ(parseFeed("adblock", "||com^$important\n"), Rules{"||com^$important"});
  EXPECT_TRUE(plainRuleDomain("||com^$important").empty());
}

TEST(ParseFeed, DomainHelpers) {
  EXPECT_EQ(normDomain("  Ads.Example.COM. "), "ads.example.com");
  EXPECT_EQ(normDomain("*.example.com"), "*.example.com");
  EXPECT_EQ(normDomain("a b.example"), "");
  EXPECT_EQ(adblockDomain("||x.example^"), "x.example");
  EXPECT_EQ(adblockDomain("||x.example"), "x.example");
  EXPECT_EQ(adblockDomain("||x.example^$third-party"), "");
  EXPECT_EQ(adblockDomain("@@||x.example^"), "");

  EXPECT_EQ(plainRuleDomain("||x.example^"), "x.example");
  for (const char* notPlain : {"||^", "||a^b^", "||*.x^", "||x/y^", "@@||x.example^", "||x.example", "/re/"})
    EXPECT_EQ(plainRuleDomain(notPlain), "") << notPlain;
}

// The compact form keeps every rule once, in first-line order, past the table's growth.
TEST(ParseFeed, ManyRulesStayOnceInOrder) {
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "n" + std::to_string(i % 3000) + ".example\n";
  const FeedRules rules = parseFeedRules("domains", body);
  ASSERT_EQ(rules.size(), 3000u);
  for (size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i], "||n" + std::to_string(i) + ".example^") << i;
  EXPECT_EQ(parseFeed("domains", body).size(), 3000u);
}

}  // namespace
}  // namespace brx::workers
