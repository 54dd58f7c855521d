// Which activation steps a pass runs: a step whose input is what this process last applied
// starts no program; a changed input, a file changed behind the applier's back, a failed
// earlier run or a full pass (reconcile, revert, rollback) runs it again.
#include <gtest/gtest.h>

#include <functional>

#include "apply/fixture.h"

namespace brx::apply::testing {
namespace {

// The fixture's members, open to the table of cases below.
class StepsFixture : public ApplyFixture {
 public:
  using ApplyFixture::ap;
  using ApplyFixture::NewApplier;
  using ApplyFixture::P;
  using ApplyFixture::SetLan;
  using ApplyFixture::Sql;
  using ApplyFixture::tmp;
};

struct StepCase {
  const char* name;
  std::function<void(StepsFixture&)> setup;  // makes the step run at all
  // The calls that are the step's own (a prefix, or a suffix when it starts with '*').
  std::function<std::string(const Paths&)> probe;
  std::function<void(StepsFixture&)> change;   // a new input for the step
  std::function<std::string(const Paths&)> file;  // the file the step writes, or ""
  std::vector<std::string> fail;                  // a call whose failure fails the step; none: it cannot fail
};

class StepsTest : public StepsFixture, public ::testing::WithParamInterface<StepCase> {
 protected:
  // The calls of the step since the last Reset.
  int StepCalls() {
    const std::string p = GetParam().probe(P);
    int n = 0;
    for (const auto& c : Calls()) {
      if (p[0] == '*' ? c.size() >= p.size() - 1 && c.compare(c.size() - (p.size() - 1), p.size() - 1, p, 1) == 0
                      : c.rfind(p, 0) == 0)
        ++n;
    }
    return n;
  }
  void Reset() {
    runner.Clear();
    runner.On({"nft", "-a", "list"}, Out("table inet filter { # handle 7\n"));
  }
  // One pass of the given kind; the number of the step's calls it made.
  int Pass(const std::function<void()>& pass) {
    Reset();
    pass();
    return StepCalls();
  }
  int Change() { return Pass([&] { ap->ApplyInternal(Ctx(), "dns change"); }); }
};

const StepCase kSteps[] = {
    {"addressing", [](StepsFixture& f) { f.SetLan("10.10.0.1"); }, [](const Paths&) { return "ip -4 -o addr show dev lan0"; },
     [](StepsFixture& f) { f.SetLan("10.10.0.2"); }, [](const Paths&) { return ""; }, {"ip", "addr", "add"}},
    {"sysctl", [](StepsFixture&) {}, [](const Paths& p) { return "sysctl -q -p " + p.SysctlFile; },
     [](StepsFixture& f) { f.Sql("UPDATE system_settings SET conntrack_max=500000 WHERE id=1"); },
     [](const Paths& p) { return p.SysctlFile; }, {"sysctl", "-q", "-p"}},
    {"timesync", [](StepsFixture& f) { fs::MakeDirs(f.tmp.File("etc/systemd")); },
     [](const Paths&) { return "systemctl restart systemd-timesyncd"; },
     [](StepsFixture& f) { f.Sql("UPDATE system_settings SET ntp_server='ntp.example' WHERE id=1"); },
     [](const Paths& p) { return p.TimesyncdConf; }, {"systemctl", "restart", "systemd-timesyncd"}},
    // Unbound's text comes from no intent field: only the file can differ from it.
    {"unbound", [](StepsFixture& f) { fs::MakeDirs(dirOf(f.P.UnboundCfg)); }, [](const Paths&) { return "* unbound"; },
     [](StepsFixture& f) { fs::WriteFileAtomic(f.P.UnboundCfg, "server:\n"); },
     [](const Paths& p) { return p.UnboundCfg; }, {"systemctl", "restart", "unbound"}},
    {"dhcp",
     [](StepsFixture& f) {
       fs::MakeDirs(f.tmp.File("bin"));
       fs::WriteFileAtomic(f.P.DnsmasqBin, "", 0755);
       f.SetLan("10.10.0.1");
       f.Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,dhcp_enabled,dhcp_start,dhcp_end,enabled) "
             "VALUES(1,'10.10.0.1',24,1,1,'10.10.0.100','10.10.0.200',1)");
     },
     [](const Paths&) { return "* brx-dhcp"; }, [](StepsFixture& f) { f.Sql("UPDATE lan_subnet SET dhcp_end='10.10.0.150'"); },
     [](const Paths& p) { return p.DnsmasqConfig; }, {"systemctl", "restart", "brx-dhcp"}},
    {"wireguard off", [](StepsFixture&) {}, [](const Paths&) { return "ip link del wg0"; },
     [](StepsFixture& f) {
       // On and off again: the interface a pass in between made is deleted.
       f.Sql("INSERT OR REPLACE INTO vpn_identity(id,private_key,public_key,listen_port,enabled) "
             "VALUES(1,'oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=','7sN1kXhw4fFvd0tYqlK1p9N2l8Ps0qEzXbWQKpFfQXU=',51820,1)");
       f.ap->ApplyInternal(Ctx(), "vpn change");
       f.Sql("UPDATE vpn_identity SET enabled=0");
     },
     [](const Paths&) { return ""; }, {}},
    {"wireguard on",
     [](StepsFixture& f) {
       f.Sql("INSERT OR REPLACE INTO vpn_identity(id,private_key,public_key,listen_port,enabled) "
             "VALUES(1,'oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=','7sN1kXhw4fFvd0tYqlK1p9N2l8Ps0qEzXbWQKpFfQXU=',51820,1)");
     },
     [](const Paths& p) { return "wg syncconf wg0 " + p.WgConf; },
     [](StepsFixture& f) { f.Sql("UPDATE vpn_identity SET listen_port=51821"); }, [](const Paths& p) { return p.WgConf; }, {"wg", "syncconf"}},
    {"shaping", [](StepsFixture&) {}, [](const Paths& p) { return "sh " + p.TCScript; },
     [](StepsFixture& f) { f.Sql("UPDATE shaping_config SET enabled=1, wan_up_kbit=20000, wan_down_kbit=100000 WHERE id=1"); },
     [](const Paths& p) { return p.TCScript; }, {"sh"}},
};

TEST_P(StepsTest, UnchangedSkippedChangedRunReconcileRunsRegardless) {
  GetParam().setup(*this);
  ASSERT_GE(Change(), 1) << "the first pass runs the step";
  EXPECT_EQ(Change(), 0) << "an unchanged input starts nothing";
  EXPECT_EQ(Pass([&] { ap->Apply(Ctx(), "port_forward change"); }), 0) << "whatever the reason";

  GetParam().change(*this);
  EXPECT_GE(Change(), 1) << "a changed input runs the step";
  EXPECT_EQ(Change(), 0);

  EXPECT_GE(Pass([&] { ap->Reconcile(Ctx()); }), 1) << "a reconcile runs every step";
  EXPECT_GE(Pass([&] { ap->Apply(Ctx(), "rollback-after-failed-dns change"); }), 1)
      << "so does the re-apply after a failed change";
  EXPECT_EQ(Change(), 0);

  // A new process knows nothing of what an earlier one applied.
  NewApplier();
  EXPECT_GE(Change(), 1);
}

TEST_P(StepsTest, AFailedRunOrAChangedFileRunsItAgain) {
  GetParam().setup(*this);
  Change();
  // The fixture's runner keeps the stand-in past this frame, so the flag is shared with it.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  if (!GetParam().fail.empty()) {
    Reset();
    GetParam().change(*this);
    *failing = true;
    runner.On(GetParam().fail, [failing](const exec::Cmd&) { return *failing ? Fail("boom\n") : exec::Result{}; });
    ap->ApplyInternal(Ctx(), "dns change");
    EXPECT_GE(StepCalls(), 1);
    *failing = false;
    EXPECT_GE(Change(), 1) << "the failed run is not taken for applied";
    EXPECT_EQ(Change(), 0);
  }
  if (const std::string file = GetParam().file(P); !file.empty()) {
    fs::WriteFileAtomic(file, "edited by hand\n");
    EXPECT_GE(Change(), 1) << "the file no longer holds what was applied";
    EXPECT_NE(fs::ReadFile(file), std::optional<std::string>("edited by hand\n"));
    EXPECT_EQ(Change(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, StepsTest, ::testing::ValuesIn(kSteps), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n)
    if (c == ' ') c = '_';
  return n;
});

// What the skip leaves for a reconcile to mend: an address someone removed from the LAN
// port is added back by the reconcile, not by a pass whose intent did not change.
using DriftTest = ApplyFixture;

TEST_F(DriftTest, ReconcileRestoresAnAddressRemovedBehindTheApplier) {
  SetLan("10.10.0.1");
  runner.On({"ip", "-4", "-o", "addr", "show", "dev", "lan0"}, Out(""));
  ap->ApplyInternal(Ctx(), "dns change");
  ASSERT_TRUE(Called("ip addr add 10.10.0.1/24 dev lan0"));
  runner.Clear();
  runner.On({"nft", "-a", "list"}, Out("table inet filter { # handle 7\n"));
  runner.On({"ip", "-4", "-o", "addr", "show", "dev", "lan0"}, Out(""));
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_FALSE(Called("ip addr add 10.10.0.1/24 dev lan0"));
  EXPECT_TRUE(Called("nft -f " + P.NftFile)) << "the ruleset is loaded on every pass";
  ap->Reconcile(Ctx());
  EXPECT_TRUE(Called("ip addr add 10.10.0.1/24 dev lan0"));
}

}  // namespace
}  // namespace brx::apply::testing
