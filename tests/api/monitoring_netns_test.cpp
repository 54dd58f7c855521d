// The monitoring views against the real kernel: the Server's conntrack and nft run inside
// one side of a veth pair (every other program is refused), the other side sends UDP
// across, and the connection list, the per-host traffic, the counters and the drop are
// read back through the API. The host's own tracker and ruleset are never touched.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/strings.h"
#include "fixture.h"
#include "logstore/netns.h"
#include "support/conntrack_fill.h"
#include "support/eventually.h"
#include "support/skip.h"

namespace brx::api::testing {
namespace {

using brx::testing::NetnsPair;

// conntrack and nft run in namespace ns; nothing else runs at all.
class InNamespace : public exec::Runner {
 public:
  explicit InNamespace(std::string ns) : ns_(std::move(ns)) {}
  using Runner::Run;
  exec::Result Run(const Ctx& ctx, const exec::Cmd& cmd) override {
    if (cmd.argv.empty() || (cmd.argv[0] != "conntrack" && cmd.argv[0] != "nft")) {
      exec::Result refused;
      refused.status = 1;
      refused.err = "not run by this test";
      return refused;
    }
    return real_.Run(ctx, NetnsPair::In(ns_, cmd));
  }

 private:
  std::string ns_;
  exec::RealRunner real_;
};

// Forward port 5301 is "published" as port forward 7; 5302 is what the GeoIP rule drops.
// The ct expression switches connection tracking on in the namespace.
const char* kRuleset = R"(table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport 5301 counter accept comment "pf-7"
    udp dport 5302 counter drop comment "geoip-drop"
    ct state invalid drop
  }
}
)";

class MonitoringNetns : public ApiFixture {
 protected:
  void SetUp() override {
    if (auto why = NetnsPair::Unavailable(); !why.empty()) BRX_SKIP(kPrerequisite) << "namespace test skipped: " << why;
    exec::RealRunner probe;
    for (const char* tool : {"conntrack", "dig"})
      if (!probe.Run(Ctx(), {"sh", "-c", std::string("command -v ") + tool}).Ok())
        BRX_SKIP(kPrerequisite) << tool << " is missing";
    ns = std::make_unique<NetnsPair>();
    Must(NetnsPair::In(ns->A(), {"nft", "-f", "-"}, kRuleset));
    // Byte counters per flow, and UDP flows that outlive a slow run.
    Must(NetnsPair::In(ns->A(), {"sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"}));
    Must(NetnsPair::In(ns->A(), {"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=600"}));

    ApiFixture::SetUp();
    inNS = std::make_unique<InNamespace>(ns->A());
    // The fixture's applier with every system path in the temporary directory, over this runner.
    const apply::Paths paths = app->P;
    srv.reset();
    app = std::make_unique<apply::Applier>(*st, paths, *inNS);
    app->DryRun = true;
    srv = std::make_unique<Server>(*st, *app);
    AddUser("admin", "pw-admin-1");
    Serve();
    cookie = SignIn("admin", "pw-admin-1");
    st->DB().Exec("INSERT OR REPLACE INTO lan_iface (id,address,prefix) VALUES (1,?,24)", {std::string(NetnsPair::kAddrA)});
  }
  void TearDown() override {
    ApiFixture::TearDown();
    ns.reset();
  }

  void Must(const exec::Cmd& cmd) {
    auto r = ns->Run(cmd);
    ASSERT_TRUE(r.Ok()) << cmd.argv[4] << ": " << r.err;
  }
  // One DNS query from B to A's port: a single UDP datagram.
  void SendFromB(int port) {
    ns->Run(NetnsPair::In(ns->B(), {"dig", "@" + std::string(NetnsPair::kAddrA), "-p", std::to_string(port),
                                    "+tries=1", "+timeout=1", "example.test"}));
  }
  Json Get(const std::string& target) {
    auto r = As(cookie, "GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return ParseJSON(r.body);
  }

  std::unique_ptr<NetnsPair> ns;
  std::unique_ptr<InNamespace> inNS;
  std::string cookie;
};

TEST_F(MonitoringNetns, ConnectionsCountersAndTheDropComeFromTheKernel) {
  for (int i = 0; i < 3; ++i) SendFromB(5301);
  for (int i = 0; i < 2; ++i) SendFromB(5302);

  // Every query is its own flow (a fresh source port); the dropped ones never get an entry.
  const std::string filter = std::string("/api/connections?ip=") + NetnsPair::kAddrB;
  auto conns = Get(filter);
  ASSERT_EQ(conns["total"], 3) << conns.dump();
  for (const auto& row : conns["rows"]) {
    SCOPED_TRACE(row.dump());
    EXPECT_EQ(row["proto"], "udp");
    EXPECT_EQ(row["src"], NetnsPair::kAddrB);
    EXPECT_EQ(row["dst"], NetnsPair::kAddrA);
    EXPECT_EQ(row["dport"], 5301);
    EXPECT_GT(row["sport"].get<int>(), 0);
    EXPECT_GE(row["packets"].get<int>(), 1);
    EXPECT_GT(row["bytes"].get<int>(), 0);
  }
  EXPECT_EQ(conns["truncated"], false);

  auto stats = Get("/api/firewall/stats");
  EXPECT_EQ(stats["port_forwards"]["7"]["packets"], 3) << stats.dump();
  EXPECT_GT(stats["port_forwards"]["7"]["bytes"].get<int64_t>(), 0);
  EXPECT_EQ(stats["geoip_drops"]["packets"], 2) << stats.dump();

  auto bw = Get("/api/bandwidth/usage");
  ASSERT_EQ(bw["hosts"].size(), 1u) << bw.dump();
  EXPECT_EQ(bw["hosts"][0]["ip"], NetnsPair::kAddrB);
  EXPECT_EQ(bw["hosts"][0]["connections"], 3);
  EXPECT_GT(bw["hosts"][0]["bytes"].get<int64_t>(), 0);

  // The drop names the flow by its id and its source, as the console sends them.
  const auto& flow = conns["rows"][0];
  auto r = As(cookie, "DELETE",
              "/api/connections/" + std::to_string(flow["id"].get<int>()) + "?ip=" + flow["src"].get<std::string>());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(brx::testing::Eventually([&] { return Get(filter)["total"] == 0; })) << Get(filter).dump();
}

// A table far longer than any output the runner keeps (60,000 flows print about 12 MB):
// 50 outside sources of 1,200 flows each to A. Every flow is counted, the rows kept are the
// ones asked for, and the filter runs over the whole table, not over what fitted.
TEST_F(MonitoringNetns, ALargeTableIsCountedWholeAndFilteredOverAllOfIt) {
  constexpr int kSources = 50, kPerSource = 1200;
  auto source = [](int s) { return "172.16." + std::to_string(100 + s) + ".9"; };
  std::vector<brx::testing::UdpFlow> flows;
  flows.reserve(kSources * kPerSource);
  for (int s = 0; s < kSources; ++s)
    for (int k = 0; k < kPerSource; ++k)
      flows.push_back({source(s), NetnsPair::kAddrA, static_cast<uint16_t>(10000 + k), 5301});
  brx::testing::FillConntrack(ns->A(), flows);
  const auto counted = ns->Run(NetnsPair::In(ns->A(), {"conntrack", "-C"}));
  ASSERT_EQ(TrimSpace(counted.out), std::to_string(flows.size())) << counted.err;

  auto all = Get("/api/connections");
  EXPECT_EQ(all["total"], kSources * kPerSource);
  EXPECT_EQ(all["rows"].size(), 2000u);
  EXPECT_EQ(all["truncated"], true);

  auto most = Get("/api/connections?limit=20000");
  EXPECT_EQ(most["total"], kSources * kPerSource);
  ASSERT_EQ(most["rows"].size(), 20000u);
  EXPECT_EQ(most["truncated"], true);
  int64_t last = -1;
  for (const auto& row : most["rows"]) {
    ASSERT_GT(row["id"].get<int64_t>(), last) << row.dump();
    last = row["id"].get<int64_t>();
  }

  // One source's flows, wherever in the table they stand: all of them, and nothing else.
  const std::string one = source(37);
  auto mine = Get("/api/connections?ip=" + one);
  EXPECT_EQ(mine["total"], kPerSource);
  ASSERT_EQ(mine["rows"].size(), static_cast<size_t>(kPerSource));
  EXPECT_EQ(mine["truncated"], false);
  std::set<int> ports;
  for (const auto& row : mine["rows"]) {
    EXPECT_EQ(row["src"], one) << row.dump();
    ports.insert(row["sport"].get<int>());
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kPerSource));

  // The per-host view reads the same table whole: every flow answers to A, the LAN host.
  auto bw = Get("/api/bandwidth/usage");
  ASSERT_EQ(bw["hosts"].size(), 1u) << bw.dump();
  EXPECT_EQ(bw["hosts"][0]["ip"], NetnsPair::kAddrA);
  EXPECT_EQ(bw["hosts"][0]["connections"], kSources * kPerSource);
}

}  // namespace
}  // namespace brx::api::testing
