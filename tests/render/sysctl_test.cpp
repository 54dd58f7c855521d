#include "render/sysctl.h"

#include <gtest/gtest.h>

#include "render/svc_support.h"

namespace brx::render {
namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

std::string ValueOf(const KV& kv, const std::string& key) {
  for (const auto& [k, v] : kv)
    if (k == key) return v;
  return "(absent)";
}

TEST(Sysctl, IPv6BlockedAddsDefaultForwarding) {
  store::Intent in;
  in.System.IPv6Mode = "block";
  in.System.ConntrackMax = 524288;
  in.Attack.SynCookies = 1;
  testing::ExpectGolden("sysctl-ipv6-block.conf", SysctlText(in));
  EXPECT_EQ(Sysctl(in).size(), 11u);

  in.System.IPv6Mode = "filter";
  KV kv = Sysctl(in);
  EXPECT_EQ(kv.size(), 10u);
  EXPECT_EQ(ValueOf(kv, "net.ipv6.conf.all.forwarding"), "1");
  EXPECT_EQ(ValueOf(kv, "net.ipv6.conf.default.forwarding"), "(absent)");
  EXPECT_EQ(SysctlText(in).find("default.forwarding"), std::string::npos);
  in.System.IPv6Mode = "Block";  // texts compare exactly
  EXPECT_EQ(Sysctl(in).size(), 10u);
}

// The service manager loads the file early at every boot, before any ruleset: no line of it
// may switch forwarding on. The forwarding settings come apart, for the applier.
TEST(Sysctl, TheFileNeverSetsForwarding) {
  for (const char* mode : {"block", "filter"}) {
    store::Intent in;
    in.System.IPv6Mode = mode;
    const std::string text = SysctlText(in);
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      at = nl + 1;
      if (line.empty() || line[0] == '#') continue;
      EXPECT_EQ(line.find("forward"), std::string::npos) << mode << ": " << line;
    }
    KV fwd = ForwardingSysctl(in);
    EXPECT_EQ(ValueOf(fwd, "net.ipv4.ip_forward"), "1") << mode;
    EXPECT_EQ(ValueOf(fwd, "net.ipv6.conf.all.forwarding"), std::string(mode) == "block" ? "0" : "1");
    EXPECT_EQ(fwd.size(), std::string(mode) == "block" ? 3u : 2u);
  }
}

// The servers ask for a long accept queue, and the kernel caps it at net.core.somaxconn: the
// file raises the cap, and the SYN queue with it, whatever the intent says.
TEST(Sysctl, RaisesTheAcceptAndSynQueues) {
  for (const char* mode : {"block", "filter"}) {
    store::Intent in;
    in.System.IPv6Mode = mode;
    const KV kv = Sysctl(in);
    EXPECT_EQ(ValueOf(kv, "net.core.somaxconn"), "16384") << mode;
    EXPECT_EQ(ValueOf(kv, "net.ipv4.tcp_max_syn_backlog"), "16384") << mode;
    EXPECT_NE(SysctlText(in).find("\nnet.core.somaxconn = 16384\nnet.ipv4.tcp_max_syn_backlog = 16384\n"),
              std::string::npos);
  }
}

TEST(Sysctl, ValuesFromTheIntent) {
  struct Case {
    int64_t conntrack, synCookies;
    const char* wantConntrack;
    const char* wantSyn;
  } cases[] = {
      {1000, 1, "262144", "1"},   {0, 0, "262144", "0"},       {4095, 2, "262144", "0"},
      {4096, 1, "4096", "1"},     {524288, 1, "524288", "1"},
  };
  for (const auto& c : cases) {
    store::Intent in;
    in.System.ConntrackMax = c.conntrack;
    in.Attack.SynCookies = c.synCookies;
    KV kv = Sysctl(in);
    EXPECT_EQ(ValueOf(kv, "net.netfilter.nf_conntrack_max"), c.wantConntrack) << c.conntrack;
    EXPECT_EQ(ValueOf(kv, "net.ipv4.tcp_syncookies"), c.wantSyn) << c.synCookies;
    EXPECT_NE(SysctlText(in).find(std::string("net.netfilter.nf_conntrack_max = ") + c.wantConntrack + "\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace brx::render
