#include "render/unbound.h"

#include <gtest/gtest.h>

#include "render/svc_support.h"
#include "support/tempdir.h"

namespace brx::render {
namespace {

TEST(Unbound, FixedTextWhateverTheIntent) {
  store::Intent busy;
  busy.System.IPv6Mode = "block";
  busy.DNSConfig.UpstreamURL = "https://dns.example.test/dns-query";
  store::LanSubnet s;
  s.ID = 1;
  s.Address = "10.0.0.1";
  s.Prefix = 24;
  busy.LanSubnets.push_back(s);
  testing::ExpectGolden("unbound.conf", Unbound(store::Intent{}));
  EXPECT_EQ(Unbound(busy), Unbound(store::Intent{}));
}

// The real parser on the rendered text. The file names /etc/unbound as its working
// directory; the checked copy points that at the temporary directory so the check does not
// depend on this machine's Unbound installation.
TEST(Unbound, PassesUnboundCheckconf) {
  BRX_NEED_PROGRAMS("unbound-checkconf");
  testing::TempDir dir;
  std::string text = Unbound(store::Intent{});
  const std::string from = "directory: \"/etc/unbound\"";
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), "directory: \"" + dir.path() + "\"");
  fs::WriteFileAtomic(dir.File("brx.conf"), text);

  auto r = testing::Run({"unbound-checkconf", dir.File("brx.conf")});
  EXPECT_TRUE(r.Ok()) << testing::Describe(r);

  // The checker does reject a broken file, so the pass above means something.
  fs::WriteFileAtomic(dir.File("bad.conf"), text + "    no-such-option: yes\n");
  EXPECT_FALSE(testing::Run({"unbound-checkconf", dir.File("bad.conf")}).Ok());
}

}  // namespace
}  // namespace brx::render
