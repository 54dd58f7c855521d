/*
 * Tests DnsmasqDHCP, which writes dhcp-range lines only for LAN subnets that are enabled and have
 * DHCP on, and netmaskFor, which turns a prefix length into a dotted mask. The range lines for
 * TwoPools are pinned by a golden file. Other tests show that incomplete or switched-off subnets
 * give empty output, that an out-of-range prefix becomes /24, and that a subnet with any value
 * that is not a plain IPv4 address is dropped with exactly one log line. When dnsmasq is
 * installed, its --test mode must accept the rendered text and refuse a known-bad line.
 */
#include "render/dnsmasq.h"

#include <gtest/gtest.h>

#include "render/svc_support.h"
#include "support/tempdir.h"

namespace brx::render {
namespace {

// Both Enabled and DHCPEnabled are 1, so the subnet qualifies for a pool unless a test changes one
// of them.
store::LanSubnet Serving(int64_t id, std::string addr, int64_t prefix, std::string start, std::string end) {
  store::LanSubnet s;
  s.ID = id;
  s.Address = std::move(addr);
  s.Prefix = prefix;
  s.DHCPEnabled = 1;
  s.DHCPStart = std::move(start);
  s.DHCPEnd = std::move(end);
  s.Enabled = 1;
  return s;
}

// Two serving subnets (one /20), around them the ones that must not get a pool.
store::Intent TwoPools() {
  store::Intent in;
  in.Lan = {1, "192.168.1.1", 24};
  in.LanSubnets.push_back(Serving(2, "10.30.0.1", 24, "10.30.0.100", "10.30.0.200"));
  auto off = Serving(3, "10.31.0.1", 24, "10.31.0.100", "10.31.0.200");
  off.DHCPEnabled = 0;
  in.LanSubnets.push_back(off);
  auto disabled = Serving(4, "10.32.0.1", 24, "10.32.0.100", "10.32.0.200");
  disabled.Enabled = 0;
  in.LanSubnets.push_back(disabled);
  in.LanSubnets.push_back(Serving(5, "10.40.0.1", 20, "10.40.1.10", "10.40.14.250"));
  return in;
}

TEST(Dnsmasq, PoolsOfServingSubnetsOnly) {
  testing::ExpectGolden("dnsmasq-dhcp.conf", DnsmasqDHCP(TwoPools(), {}));
}

TEST(Dnsmasq, EmptyWhenNothingServes) {
  // All three variants use ID 2; each must give an empty file on its own.
  auto noEnd = Serving(2, "10.30.0.1", 24, "10.30.0.100", "");
  auto noAddr = Serving(2, "", 24, "10.30.0.100", "10.30.0.200");
  auto flagTwo = Serving(2, "10.30.0.1", 24, "10.30.0.100", "10.30.0.200");
  flagTwo.DHCPEnabled = 2;  // only exactly 1 counts as on
  for (const auto& s : {noEnd, noAddr, flagTwo}) {
    store::Intent in;
    in.Lan = {1, "192.168.1.1", 24};
    in.LanSubnets.push_back(s);
    EXPECT_EQ(DnsmasqDHCP(in, {}), "") << s.ID;
  }
  // An intent with no subnets at all also gives "".
  EXPECT_EQ(DnsmasqDHCP(store::Intent{}, {}), "");
}

TEST(Dnsmasq, NetmaskOfOutOfRangePrefixIs24) {
  for (int64_t p : {0, 40, -1}) {
    store::Intent in;
    in.LanSubnets.push_back(Serving(2, "10.30.0.1", p, "10.30.0.100", "10.30.0.200"));
    EXPECT_NE(DnsmasqDHCP(in, {}).find("dhcp-range=set:sub2,10.30.0.100,10.30.0.200,255.255.255.0,12h\n"),
              std::string::npos)
        << p;
  }
}

TEST(Dnsmasq, Netmasks) {
  struct Case {
    int64_t prefix;
    const char* mask;
  } cases[] = {{0, "0.0.0.0"},          {1, "128.0.0.0"},       {8, "255.0.0.0"},
               {20, "255.255.240.0"},   {23, "255.255.254.0"},  {24, "255.255.255.0"},
               {31, "255.255.255.254"}, {32, "255.255.255.255"}};
  for (const auto& c : cases) EXPECT_EQ(netmaskFor(c.prefix), c.mask) << c.prefix;
}

// A stored value that is not a plain address drops its subnet (logged); it never reaches
// the file, where a newline would start a dnsmasq option of its own.
TEST(Dnsmasq, UnparsableValuesNeverReachTheFile) {
  struct Case {
    const char* field;
    store::LanSubnet subnet;
  } cases[] = {
      {"dhcp_start", Serving(7, "10.50.0.1", 24, "10.50.0.100\ndhcp-script=/tmp/pwn", "10.50.0.200")},
      {"dhcp_end", Serving(7, "10.50.0.1", 24, "10.50.0.100", "10.50.0.200\ndhcp-script=/tmp/pwn")},
      {"address", Serving(7, "10.50.0.1\ndhcp-script=/tmp/pwn", 24, "10.50.0.100", "10.50.0.200")},
      {"dhcp_end", Serving(7, "10.50.0.1", 24, "10.50.0.100", "10.50.0.200,dhcp-script=/tmp/pwn")},
      {"dhcp_start", Serving(7, "10.50.0.1", 24, " 10.50.0.100", "10.50.0.200")},
      {"dhcp_start", Serving(7, "10.50.0.1", 24, "10.50.0.300", "10.50.0.200")},
      {"address", Serving(7, "fd00::1", 24, "10.50.0.100", "10.50.0.200")},
  };
  // Each case adds subnet 7 with exactly one bad field: an embedded newline, a comma, a leading
  // space, the octet 300 or an IPv6 address.
  for (const auto& c : cases) {
    store::Intent in = TwoPools();
    in.LanSubnets.push_back(c.subnet);
    testing::LogLines log;
    std::string text = DnsmasqDHCP(in, {}, log.Fn());
    // Matching a fresh TwoPools render proves subnet 7 left no trace and the good subnets were not
    // changed.
    EXPECT_EQ(text, DnsmasqDHCP(TwoPools(), {})) << c.field;
    EXPECT_EQ(text.find("pwn"), std::string::npos);
    ASSERT_EQ(log.lines.size(), 1u) << log.Joined();
    // rfind(prefix, 0) == 0 is a starts-with check; the field named in the log must be the bad
    // one.
    EXPECT_EQ(log.lines[0].rfind(std::string("dnsmasq: subnet 7 skipped: ") + c.field + " ", 0), 0u)
        << log.lines[0];
    EXPECT_EQ(log.lines[0].find('\n'), std::string::npos) << "the log line itself stays one line";
  }
}

TEST(Dnsmasq, PassesDnsmasqTest) {
  // Skips the test when no dnsmasq binary can be found.
  BRX_NEED_PROGRAMS("dnsmasq");
  testing::TempDir dir;
  fs::WriteFileAtomic(dir.File("dhcp.conf"), DnsmasqDHCP(TwoPools(), {}));
  // dnsmasq --test -C only parses the given file and exits non-zero on a bad option.
  auto r = testing::Run({testing::FindProgram("dnsmasq"), "--test", "-C", dir.File("dhcp.conf")});
  EXPECT_TRUE(r.Ok()) << testing::Describe(r);

  // What the unchecked form would have written is refused, so the pass above means something.
  fs::WriteFileAtomic(dir.File("bad.conf"), "dhcp-range=set:sub7,10.50.0.100,10.50.0.300,255.255.255.0,12h\n");
  EXPECT_FALSE(testing::Run({testing::FindProgram("dnsmasq"), "--test", "-C", dir.File("bad.conf")}).Ok());
}

}  // namespace
}  // namespace brx::render
