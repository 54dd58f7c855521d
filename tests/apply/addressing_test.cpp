/*
 * Tests how an apply pass brings interface addresses and the default route in line with the stored
 * intent. Each test scripts the ip command's replies on a fake runner, fills wan_ip and lan_subnet
 * rows, runs ApplyInternal, then checks the recorded commands in order and the logged lines.
 */
#include <gtest/gtest.h>

#include "apply/fixture.h"

namespace brx::apply::testing {
namespace {

class AddressingTest : public ApplyFixture {
 protected:
  // Scripts the reply to the one-line IPv4 listing for dev, which the pass reads as the addresses
  // already present.
  void Addrs(const std::string& dev, const std::string& out) { runner.On({"ip", "-4", "-o", "addr", "show", "dev", dev}, Out(out)); }
  // Only the addressing and route calls, in order.
  std::vector<std::string> AddrCalls() {
    std::vector<std::string> out;
    for (const auto& c : Calls())
      if (c.rfind("ip addr", 0) == 0 || c.rfind("ip route replace default", 0) == 0) out.push_back(c);
    return out;
  }
};

TEST_F(AddressingTest, AddsBeforeRemovesAndKeepsIPv6) {
  Sql("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(1,'203.0.113.5',0,'203.0.113.1',0)");
  // The address's own /27 wins over the prefix column's 24, and this primary row's gateway, not
  // row 1's, becomes the default route.
  Sql("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(2,'203.0.113.6/27',24,'203.0.113.254',1)");
  SetLan("10.10.0.1");
  Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,enabled) VALUES(1,'10.10.0.1',24,1,1)");
  // Prefix 40 is out of range for IPv4 and the address is added as /24; row 3 is disabled, so its
  // address already on lan0 is deleted.
  Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,enabled) VALUES(2,'10.30.0.1',40,0,1)");
  Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,enabled) VALUES(3,'10.40.0.1',24,0,0)");
  Addrs("wan0", "2: wan0    inet 203.0.113.5/24 brd 203.0.113.255 scope global wan0\\       valid_lft forever\n"
                "2: wan0    inet 198.51.100.9/24 scope global wan0\n");
  // No delete for fd00::1 is expected, so the inet6 line is left alone.
  Addrs("lan0", "3: lan0    inet 10.40.0.1/24 scope global lan0\n3: lan0    inet6 fd00::1/64 scope global\n");
  ap->ApplyInternal(Ctx(), "dns change");

  // On each interface adds come before deletes, wan0 comes before lan0, and the route comes last.
  EXPECT_EQ(AddrCalls(), (std::vector<std::string>{
                             "ip addr add 203.0.113.6/27 dev wan0",
                             "ip addr del 198.51.100.9/24 dev wan0",
                             "ip addr add 10.10.0.1/24 dev lan0",
                             "ip addr add 10.30.0.1/24 dev lan0",
                             "ip addr del 10.40.0.1/24 dev lan0",
                             "ip route replace default via 203.0.113.254 dev wan0",
                         }));
  EXPECT_TRUE(Logged("addressing: added 203.0.113.6/27 to wan0"));
  EXPECT_TRUE(Logged("addressing: removed 198.51.100.9/24 from wan0 (not in intent)"));
  EXPECT_TRUE(Called("sysctl -qw net.ipv4.conf.wan0.arp_notify=1"));
  EXPECT_TRUE(Called("ip link set lan0 up"));
}

TEST_F(AddressingTest, EmptyIntentLeavesInterfacesAlone) {
  ap->ApplyInternal(Ctx(), "dns change");
  for (const auto& c : Calls()) {
    EXPECT_EQ(c.find("wan0"), std::string::npos) << c;
    EXPECT_EQ(c.find("dev lan0"), std::string::npos) << c;
  }
}

TEST_F(AddressingTest, AddressAlreadyThereStillSetsArpNotifyAndLink) {
  SetLan("10.10.0.1");
  Addrs("lan0", "3: lan0    inet 10.10.0.1/24 scope global lan0\n");
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_TRUE(AddrCalls().empty());
  EXPECT_TRUE(Called("sysctl -qw net.ipv4.conf.lan0.arp_notify=1"));
  EXPECT_TRUE(Called("ip link set lan0 up"));
}

TEST_F(AddressingTest, MissingInterfaceAndFailuresAreLogged) {
  Sql("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(1,'203.0.113.5',24,'203.0.113.1',1)");
  SetLan("10.10.0.1");
  runner.On({"ip", "link", "show", "wan0"}, Fail("Device \"wan0\" does not exist.\n"));
  // The logged failure drops the output's trailing newline.
  runner.On({"ip", "addr", "add", "10.10.0.1/24"}, Fail("RTNETLINK answers: Permission denied\n", 2));
  Result r = ap->ApplyInternal(Ctx(), "dns change");
  // A failed step does not fail the pass, which still counts version 1.
  EXPECT_EQ(r.Version, 1);
  EXPECT_TRUE(Logged("addressing: wan0 absent, skipped"));
  EXPECT_TRUE(Logged("addressing: add 10.10.0.1/24 dev lan0: exit status 2: RTNETLINK answers: Permission denied"));
  EXPECT_EQ(IndexOf("ip route"), -1);  // no WAN port: no route, no log line
  EXPECT_FALSE(LoggedPrefix("default route"));
}

TEST_F(AddressingTest, RouteFailureIsLogged) {
  // The only row is not primary, yet its gateway is still used for the route.
  Sql("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(1,'203.0.113.5',24,'203.0.113.1',0)");
  runner.On({"ip", "route", "replace"}, Fail("Error: Nexthop has invalid gateway.\n", 2));
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_TRUE(Logged("default route via 203.0.113.1 dev wan0: exit status 2: Error: Nexthop has invalid gateway."));
}

}  // namespace
}  // namespace brx::apply::testing
