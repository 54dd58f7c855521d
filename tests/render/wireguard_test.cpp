#include "render/wireguard.h"

#include <gtest/gtest.h>

#include "render/svc_support.h"
#include "support/tempdir.h"
#include "support/wg_setconf.h"

namespace brx::render {
namespace {

// Test keys made with `wg genkey` / `wg pubkey`; they guard nothing.
constexpr const char* kPrivate = "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdId0Y=";
constexpr const char* kPeerA = "JJbykMYaoLl234+9tucmZqyQneOdE28cIPpmB5zzFAQ=";
constexpr const char* kPeerB = "Om4T9QtE9yZQi9wfmEy+eZniTLETI+LptLJSACBocEo=";
constexpr const char* kPeerC = "E4rwruORsolkjhxvouCcSxEM06IbnPVD0tcI0RVhTQ8=";

store::VPNPeer Peer(std::string name, std::string key, std::string host, int64_t port, std::string subnets,
                    int64_t keepalive) {
  store::VPNPeer p;
  p.Name = std::move(name);
  p.PublicKey = std::move(key);
  p.EndpointHost = std::move(host);
  p.EndpointPort = port;
  p.RemoteSubnets = std::move(subnets);
  p.Keepalive = keepalive;
  p.Enabled = 1;
  return p;
}

// Every peer shape in one file: blanks and an empty item in the subnet list, no endpoint,
// no keepalive, a disabled peer, IPv6, and a peer whose list is only blanks.
store::Intent Site() {
  store::Intent in;
  in.VPNIdentity.ID = 1;
  in.VPNIdentity.PrivateKey = kPrivate;
  in.VPNIdentity.PublicKey = "BO/RCnuypmf3dEA/oC9AD1qUzLMegiBvs7trCMHXhX4=";
  in.VPNIdentity.ListenPort = 51820;
  in.VPNIdentity.Enabled = 1;
  in.VPNPeers.push_back(Peer("branch-a", kPeerA, "203.0.113.7", 51820, " 10.2.0.0/16, ,10.3.0.0/24 ,", 25));
  in.VPNPeers.push_back(Peer("roaming laptop", kPeerB, "", 0, "10.4.0.0/24", 0));
  auto off = Peer("old-site", kPeerC, "198.51.100.1", 51820, "10.9.0.0/16", 0);
  off.Enabled = 0;
  in.VPNPeers.push_back(off);
  in.VPNPeers.push_back(Peer("v6-site", kPeerC, "fd00::7", 51821, "fd00:7::/64,10.5.0.1", 0));
  return in;
}

TEST(WireGuard, RendersEnabledPeers) {
  testing::LogLines log;
  testing::ExpectGolden("wg0.conf", WireGuard(Site(), log.Fn()));
  EXPECT_TRUE(log.lines.empty()) << log.Joined();
}

TEST(WireGuard, EmptyWithoutUsableIdentity) {
  struct Case {
    int64_t enabled;
    std::string key;
  } cases[] = {{0, kPrivate}, {2, kPrivate}, {1, ""}, {1, "not-a-key"},
               {1, std::string(kPrivate) + "\nPostUp = reboot"}, {1, "8PBNtX1FTC56XTy9WTXdm1twQVh8RTEIOCDMvIdId0Z="}};
  for (const auto& c : cases) {
    store::Intent in = Site();
    in.VPNIdentity.Enabled = c.enabled;
    in.VPNIdentity.PrivateKey = c.key;
    testing::LogLines log;
    EXPECT_EQ(WireGuard(in, log.Fn()), "") << c.key;
    for (const auto& l : log.lines) EXPECT_EQ(l.find("8PBN"), std::string::npos) << "private key logged: " << l;
  }
}

// A stored text that does not parse loses its line (or its peer), with a log line; it never
// adds a line to the file.
struct InjectionCase {
  const char* what;
  store::VPNPeer peer;
  const char* mustLack;  // text that would be there if the value had been pasted
  const char* mustKeep;  // what of the peer survives
  const char* logHas;
};

std::vector<InjectionCase> InjectionCases() {
  return {
      {"name with newline", Peer("a\nEndpoint = 6.6.6.6:1", kPeerA, "", 0, "10.2.0.0/16", 0), "6.6.6.6",
       "AllowedIPs = 10.2.0.0/16\n", "name has control characters"},
      {"bad public key", Peer("a", std::string(kPeerA) + "\nPostUp = reboot", "", 0, "10.2.0.0/16", 0), "10.2.0.0",
       "", "is not a WireGuard key"},
      {"host with newline", Peer("a", kPeerA, "203.0.113.7\nAllowedIPs = 0.0.0.0/0", 51820, "10.2.0.0/16", 0),
       "0.0.0.0/0", "AllowedIPs = 10.2.0.0/16\n", "does not parse"},
      {"host with blank", Peer("a", kPeerA, "vpn example.test", 51820, "10.2.0.0/16", 0), "Endpoint",
       "AllowedIPs = 10.2.0.0/16\n", "does not parse"},
      {"port 0", Peer("a", kPeerA, "203.0.113.7", 0, "10.2.0.0/16", 0), "Endpoint", "AllowedIPs = 10.2.0.0/16\n",
       "endpoint"},
      {"port 70000", Peer("a", kPeerA, "203.0.113.7", 70000, "10.2.0.0/16", 0), "Endpoint",
       "PublicKey = JJbykMYaoLl234+9tucmZqyQneOdE28cIPpmB5zzFAQ=\n", "endpoint"},
      {"subnet with newline", Peer("a", kPeerA, "", 0, "10.2.0.0/16,10.9.0.0/16\nAllowedIPs = 0.0.0.0/0", 0),
       "0.0.0.0/0", "AllowedIPs = 10.2.0.0/16\n", "remote subnet"},
      {"subnet word", Peer("a", kPeerA, "", 0, "default", 0), "AllowedIPs", "[Peer]\n# a\n", "remote subnet"},
  };
}

TEST(WireGuard, UnparsableValuesNeverReachTheFile) {
  for (const auto& c : InjectionCases()) {
    store::Intent in = Site();
    in.VPNPeers = {c.peer};
    testing::LogLines log;
    std::string text = WireGuard(in, log.Fn());
    EXPECT_NE(text.find("PrivateKey = "), std::string::npos) << c.what;
    EXPECT_EQ(text.find(c.mustLack), std::string::npos) << c.what << "\n" << text;
    EXPECT_NE(text.find(c.mustKeep), std::string::npos) << c.what << "\n" << text;
    EXPECT_EQ(text.find("PostUp"), std::string::npos) << c.what;
    ASSERT_EQ(log.lines.size(), 1u) << c.what << "\n" << log.Joined();
    EXPECT_NE(log.lines[0].find(c.logHas), std::string::npos) << log.lines[0];
    EXPECT_EQ(log.lines[0].find('\n'), std::string::npos) << "the log line itself stays one line";
  }
}

TEST(WireGuard, HostNameEndpoint) {
  store::Intent in = Site();
  in.VPNPeers = {Peer("a", kPeerA, "vpn.example.test", 51820, "10.2.0.0/16", 0)};
  EXPECT_NE(WireGuard(in).find("\nEndpoint = vpn.example.test:51820\n"), std::string::npos);
}

TEST(WireGuard, IPv6EndpointInBrackets) {
  // Without brackets wg would read the last group of the address as the port.
  EXPECT_NE(WireGuard(Site()).find("\nEndpoint = [fd00::7]:51821\n"), std::string::npos) << WireGuard(Site());
}

TEST(WireGuard, Routes) {
  store::Intent in = Site();
  EXPECT_EQ(WGRoutes(in), (std::vector<std::string>{"10.2.0.0/16", "10.3.0.0/24", "10.4.0.0/24", "fd00:7::/64",
                                                    "10.5.0.1"}));
  in.VPNPeers.push_back(Peer("dup", kPeerB, "", 0, "10.2.0.0/16, nonsense, 10.6.0.0/24\nx", 0));
  auto routes = WGRoutes(in);
  EXPECT_EQ(routes.back(), "10.2.0.0/16") << "duplicates stay; unparsable items go";
  in.VPNIdentity.Enabled = 0;
  EXPECT_TRUE(WGRoutes(in).empty());
}

// wg's own parser reads the rendered file (it has no wg-quick keys, so no stripping is needed).
exec::Result SetConf(const std::string& file) { return testing::WgSetConf(file); }

TEST(WireGuard, AcceptedByWgSetconf) {
  BRX_NEED_ROOT();
  BRX_NEED_PROGRAMS("wg", "wireguard-go", "unshare", "ip");
  testing::TempDir dir;
  fs::WriteFileAtomic(dir.File("wg0.conf"), WireGuard(Site()), 0600);
  auto r = SetConf(dir.File("wg0.conf"));
  ASSERT_TRUE(r.Ok()) << testing::Describe(r);
  EXPECT_NE(r.out.find("AllowedIPs = 10.2.0.0/16, 10.3.0.0/24"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Endpoint = [fd00::7]:51821"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("10.9.0.0"), std::string::npos)
      << "the disabled peer is not there";

  // What is left of a peer after a bad value was dropped is still a file wg accepts.
  for (const auto& c : InjectionCases()) {
    store::Intent in = Site();
    in.VPNPeers = {c.peer};
    fs::WriteFileAtomic(dir.File("case.conf"), WireGuard(in), 0600);
    r = SetConf(dir.File("case.conf"));
    EXPECT_TRUE(r.Ok()) << c.what << ": " << testing::Describe(r);
  }

  // A peer whose list holds only blanks has no AllowedIPs line: wg refuses an empty one.
  store::Intent blank = Site();
  blank.VPNPeers = {Peer("blank", kPeerA, "", 0, " , ,", 0)};
  fs::WriteFileAtomic(dir.File("blank.conf"), WireGuard(blank), 0600);
  r = SetConf(dir.File("blank.conf"));
  EXPECT_TRUE(r.Ok()) << testing::Describe(r);
  fs::WriteFileAtomic(dir.File("empty-line.conf"), WireGuard(blank) + "AllowedIPs = \n", 0600);
  EXPECT_FALSE(SetConf(dir.File("empty-line.conf")).Ok()) << "wg should refuse an empty AllowedIPs line";
}

}  // namespace
}  // namespace brx::render
