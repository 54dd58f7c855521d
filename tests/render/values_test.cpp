/*
 * Checks the value helpers: IsWGKey on key text, IsEndpointHost on bare host names and addresses,
 * SplitSubnets sorting a comma list into kept and refused items, and ShellWord quoting a word for
 * the shell.
 */
#include "render/values.h"

#include <gtest/gtest.h>

namespace brx::render {
namespace {

TEST(Values, WireGuardKeys) {
  EXPECT_TRUE(IsWGKey("8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdId0Y="));
  EXPECT_TRUE(IsWGKey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
  // Refused here: no padding, doubled padding, a changed last character, an embedded blank or line
  // feed, and a '-' (not in the standard base64 alphabet) in place of a character.
  for (const char* bad : {"", "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdId0Y", "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdId0Y==",
                          "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdId0Z=",  // spare bits set
                          "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdI 0Y=", "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdI\n0Y=",
                          "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdI-0Y="})
    EXPECT_FALSE(IsWGKey(bad)) << bad;
}

TEST(Values, EndpointHosts) {
  for (const char* ok : {"203.0.113.7", "fd00::7", "vpn.example.test", "a", "a-b.c1"}) EXPECT_TRUE(IsEndpointHost(ok)) << ok;
  // Brackets, a port suffix, underscores, empty labels, labels that start or end with '-' and a
  // trailing dot are all refused, as is text with a ';' appended.
  for (const char* bad : {"", "vpn example.test", "a..b", "-a.b", "a.b-", "a.b.", "a\nb", "[fd00::7]", "a:1",
                          "a_b", "203.0.113.7;x"})
    EXPECT_FALSE(IsEndpointHost(bad)) << bad;
  // A 64-character label is longer than the 63 characters DNS allows in one label, so the whole
  // name is refused.
  EXPECT_FALSE(IsEndpointHost(std::string(64, 'a') + ".test"));
}

TEST(Values, SubnetLists) {
  // Items are trimmed of blanks, tabs and line feeds and empty ones are dropped; a bare address is
  // kept, while a /33 prefix and a word with an inner line feed go to the refused list.
  auto l = SplitSubnets(" 10.2.0.0/16,,10.3.0.1 , fd00::/64,\t, 10.0.0.0/33,\n, x\ny ");
  EXPECT_EQ(l.ok, (std::vector<std::string>{"10.2.0.0/16", "10.3.0.1", "fd00::/64"}));
  EXPECT_EQ(l.bad, (std::vector<std::string>{"10.0.0.0/33", "x\ny"}));
  EXPECT_TRUE(SplitSubnets("").ok.empty());
  EXPECT_TRUE(SplitSubnets(" , ").bad.empty());
}

TEST(Values, ShellWords) {
  EXPECT_EQ(ShellWord("enp3s0"), "enp3s0");
  EXPECT_EQ(ShellWord("br-lan.10"), "br-lan.10");
  EXPECT_EQ(ShellWord("a b"), "'a b'");
  EXPECT_EQ(ShellWord("$(x)"), "'$(x)'");
  // The single quote ends the quoting, is written as \' and the quoting then starts again.
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellWord(""), "''");
}

}  // namespace
}  // namespace brx::render
