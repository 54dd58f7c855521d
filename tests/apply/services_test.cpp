#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "apply/fixture.h"
#include "apply/services.h"

namespace brx::apply::testing {
namespace {

using ServicesTest = ApplyFixture;

TEST_F(ServicesTest, MissingServicesAreSkippedSilently) {
  // No /etc dirs, no AdGuard Home data dir, no dnsmasq, empty Unbound directory moved away.
  P.UnboundCfg = tmp.File("no-unbound/brx.conf");
  NewApplier();
  ap->ApplyInternal(Ctx(), "dns change");
  for (const auto& c : Calls()) EXPECT_EQ(c.rfind("systemctl", 0), std::string::npos) << c;
  EXPECT_FALSE(fs::Exists(P.TimesyncdConf));
  EXPECT_FALSE(fs::Exists(P.SSHDropIn));
  EXPECT_TRUE(Logs().empty());
}

TEST_F(ServicesTest, TimesyncAndPeriodicUpdates) {
  fs::MakeDirs(tmp.File("etc/systemd"));
  fs::MakeDirs(P.AptConfDir);
  Sql("UPDATE system_settings SET ntp_server='' WHERE id=1");
  ap->ApplyInternal(Ctx(), "dns change");
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(Count("systemctl restart systemd-timesyncd"), 1);  // not again while unchanged
  ap->Reconcile(Ctx());
  EXPECT_EQ(Count("systemctl restart systemd-timesyncd"), 2);  // a reconcile restarts it regardless
  EXPECT_EQ(fs::ReadFile(P.TimesyncdConf), "# Rendered by brx. Do not hand-edit.\n[Time]\nNTP=pool.ntp.org\n");
  EXPECT_TRUE(fs::Exists(P.AptConfDir + "/99brx-patch"));
}

// A step that fails does not end the pass, but the pass names it, and the next pass runs
// it again even though nothing changed.
TEST_F(ServicesTest, FailedStepsAreNamedAndRunAgain) {
  fs::WriteFileAtomic(tmp.File("etc-full"), "", 0644);
  P.SysctlFile = tmp.File("etc-full/sysctl.d/99-brx.conf");  // its directory cannot be made
  fs::MakeDirs(tmp.File("etc/systemd"));
  runner.On({"systemctl", "restart", "systemd-timesyncd"}, Fail("Job for systemd-timesyncd.service failed.\n"));
  NewApplier();
  Result r = ap->ApplyInternal(Ctx(), "dns change");
  ASSERT_EQ(r.FailedSteps.size(), 2u);
  EXPECT_EQ(r.FailedSteps[0].step, "sysctl");
  EXPECT_EQ(r.FailedSteps[0].error.rfind("sysctl write " + P.SysctlFile + " FAILED: ", 0), 0u) << r.FailedSteps[0].error;
  EXPECT_EQ(r.FailedSteps[1].step, "timesync");
  EXPECT_EQ(r.FailedSteps[1].error, "systemd-timesyncd restart: exit status 1: Job for systemd-timesyncd.service failed.");
  EXPECT_TRUE(Logged(r.FailedSteps[0].error));
  EXPECT_EQ(ap->LastFailedSteps(), r.FailedSteps);

  std::filesystem::remove(tmp.File("etc-full"));
  fs::MakeDirs(tmp.File("etc-full/sysctl.d"));
  runner.On({"systemctl", "restart", "systemd-timesyncd"}, Out(""));
  r = ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_TRUE(r.FailedSteps.empty()) << (r.FailedSteps.empty() ? "" : r.FailedSteps[0].error);
  EXPECT_TRUE(fs::Exists(P.SysctlFile));
  EXPECT_EQ(Count("systemctl restart systemd-timesyncd"), 2);
  EXPECT_TRUE(ap->LastFailedSteps().empty());
}

TEST_F(ServicesTest, NtpServerWithLineFeedsNeverReachesTheFile) {
  fs::MakeDirs(tmp.File("etc/systemd"));
  Sql("UPDATE system_settings SET ntp_server=? WHERE id=1", {std::string("ntp.example\n[Time]\nNTP=evil.example")});
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(fs::ReadFile(P.TimesyncdConf), "# Rendered by brx. Do not hand-edit.\n[Time]\nNTP=pool.ntp.org\n");
  EXPECT_TRUE(LoggedPrefix("timesyncd: ntp_server "));
}

TEST_F(ServicesTest, SSHDropInWrittenAndReloadedOnlyOnChange) {
  fs::MakeDirs(dirOf(P.SSHDropIn));
  runner.On({"systemctl", "reload", "ssh"}, Fail("Unit ssh.service not loaded.\n"));
  ap->ApplyInternal(Ctx(), "ssh change");
  EXPECT_EQ(fs::ReadFile(P.SSHDropIn), SSHDropIn(true));
  EXPECT_EQ(Count("systemctl reload ssh"), 1);
  EXPECT_EQ(Count("systemctl reload sshd"), 1);  // fallback succeeded: nothing logged
  EXPECT_FALSE(LoggedPrefix("sshd reload"));

  runner.Clear();
  runner.On({"nft", "-a", "list"}, Out(""));
  ap->ApplyInternal(Ctx(), "ssh change");
  EXPECT_EQ(IndexOf("systemctl reload ssh"), -1);

  st->SetMeta("ssh_password_login", "0");
  runner.On({"systemctl", "reload"}, Fail("boom\n"));
  ap->ApplyInternal(Ctx(), "ssh change");
  EXPECT_NE(fs::ReadFile(P.SSHDropIn)->find("PasswordAuthentication no\nKbdInteractiveAuthentication no\n"),
            std::string::npos);
  EXPECT_TRUE(Logged("sshd reload: ssh(exit status 1:boom) sshd(exit status 1:boom)"));
}

TEST_F(ServicesTest, UnboundRestartsOnChangeReloadsOtherwise) {
  fs::MakeDirs(dirOf(P.UnboundCfg));
  fs::WriteFileAtomic(dirOf(P.UnboundCfg) + "/root-auto-trust-anchor-file.conf", "auto-trust-anchor-file: x\n");
  ap->ApplyInternal(Ctx(), "dns change");
  ap->Reconcile(Ctx());  // a pass that runs the step on an unchanged file
  EXPECT_EQ(Count("systemctl restart unbound"), 1);
  EXPECT_EQ(Count("systemctl reload-or-restart unbound"), 1);
  EXPECT_EQ(fs::ReadFile(dirOf(P.UnboundCfg) + "/root-auto-trust-anchor-file.conf"), kTrustAnchorNeutralised);
}

TEST_F(ServicesTest, DHCPWrittenThenRemovedAndStoppedOnce) {
  fs::MakeDirs(tmp.File("bin"));
  fs::WriteFileAtomic(P.DnsmasqBin, "", 0755);
  SetLan("10.10.0.1");
  Sql("INSERT INTO lan_subnet(id,address,prefix,is_primary,dhcp_enabled,dhcp_start,dhcp_end,enabled) "
      "VALUES(1,'10.10.0.1',24,1,1,'10.10.0.100','10.10.0.200',1)");
  ap->ApplyInternal(Ctx(), "dns change");
  ap->Reconcile(Ctx());  // a pass that runs the step on an unchanged file
  EXPECT_EQ(Count("systemctl restart brx-dhcp"), 1);
  EXPECT_EQ(Count("systemctl reload-or-restart brx-dhcp"), 1);
  ASSERT_TRUE(fs::Exists(P.DnsmasqConfig));

  Sql("UPDATE lan_subnet SET dhcp_enabled=0");
  ap->ApplyInternal(Ctx(), "dns change");
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_FALSE(fs::Exists(P.DnsmasqConfig));
  EXPECT_EQ(Count("systemctl stop brx-dhcp"), 1);
}

TEST_F(ServicesTest, WireGuardUpWithRoutesOrDeleted) {
  ap->ApplyInternal(Ctx(), "vpn change");
  EXPECT_TRUE(Called("ip link del wg0"));

  Sql("INSERT OR REPLACE INTO vpn_identity(id,private_key,public_key,listen_port,enabled) "
      "VALUES(1,'oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=','7sN1kXhw4fFvd0tYqlK1p9N2l8Ps0qEzXbWQKpFfQXU=',51820,1)");
  Sql("INSERT INTO vpn_peer(id,name,public_key,endpoint_host,endpoint_port,remote_subnets,enabled,paired_utc) "
      "VALUES(1,'branch','Qm5yYnJhbmNocHVibGlja2V5MDAwMDAwMDAwMDAwMDA=','198.51.100.7',51820,'10.50.0.0/24',1,'2026-01-01T00:00:00Z')");
  runner.Clear();
  runner.On({"ip", "link", "show", "wg0"}, Fail("Device \"wg0\" does not exist.\n"));
  ap->ApplyInternal(Ctx(), "vpn change");
  int add = IndexOf("ip link add wg0 type wireguard"), sync = IndexOf("wg syncconf wg0 " + P.WgConf),
      up = IndexOf("ip link set wg0 up"), route = IndexOf("ip route replace 10.50.0.0/24 dev wg0");
  ASSERT_GE(add, 0);
  EXPECT_LT(add, sync);
  EXPECT_LT(sync, up);
  EXPECT_LT(up, route);
  EXPECT_TRUE(fs::Exists(P.WgConf));
}

TEST_F(ServicesTest, ShapingScriptRunsWithSh) {
  ap->ApplyInternal(Ctx(), "shaping change");
  const bool script = fs::Exists(P.TCScript);
  EXPECT_EQ(Called("sh " + P.TCScript), script);
  if (!script) return;
  runner.On({"sh"}, Fail("RTNETLINK answers: No such device\n"));
  ap->Reconcile(Ctx());  // the same script again
  EXPECT_TRUE(Logged("tc apply warning: exit status 1: RTNETLINK answers: No such device\n"));
}

// While held, a pass asks the service manager for nothing; the held run then does every
// such step, waits for each, and logs its failure as a pass would.
TEST_F(ServicesTest, HeldServiceStepsRunOnceReleased) {
  fs::MakeDirs(dirOf(P.SSHDropIn));
  fs::MakeDirs(dirOf(P.TimesyncdConf));
  runner.On({"systemctl", "restart", "unbound"}, Fail("Job for unbound.service failed.\n"));
  ap->HoldServiceSteps();
  ap->Reconcile(Ctx());
  for (const auto& c : Calls()) EXPECT_EQ(c.rfind("systemctl", 0), std::string::npos) << c;
  EXPECT_TRUE(Called("sysctl -q -p " + P.SysctlFile)) << "kernel settings are no unit's";
  EXPECT_TRUE(Called("ip link del wg0"));
  EXPECT_FALSE(fs::Exists(P.SSHDropIn));

  ap->RunHeldServiceSteps(Ctx());
  EXPECT_TRUE(Called("systemctl restart systemd-timesyncd"));
  EXPECT_TRUE(Called("systemctl reload ssh"));
  EXPECT_TRUE(Called("systemctl restart unbound"));
  EXPECT_TRUE(Logged("unbound restart: exit status 1: Job for unbound.service failed.\n"));
  EXPECT_TRUE(fs::Exists(P.SSHDropIn));

  // Released for good: the next pass asks at once, and a second release runs nothing.
  runner.Clear();
  ap->RunHeldServiceSteps(Ctx());
  EXPECT_TRUE(Calls().empty());
  ap->Reconcile(Ctx());
  EXPECT_TRUE(Called("systemctl restart systemd-timesyncd"));
}

// A box with chrony has no systemd-timesyncd, one without SSH has no ssh unit: systemctl
// says so with exit status 5. Such a step is said once and left out, never counted as a
// failure that sets off retries.
TEST_F(ServicesTest, AStepWhoseUnitIsNotOnTheBoxIsLeftOutAndSaidOnce) {
  fs::MakeDirs(tmp.File("etc/systemd"));
  fs::MakeDirs(dirOf(P.SSHDropIn));
  runner.On({"systemctl", "restart", "systemd-timesyncd"},
            Fail("Failed to restart systemd-timesyncd.service: Unit systemd-timesyncd.service not found.\n", 5));
  runner.On({"systemctl", "reload"}, Fail("Failed to reload ssh.service: Unit ssh.service not found.\n", 5));
  for (int i = 0; i < 2; ++i) {
    Result r = ap->Reconcile(Ctx());
    EXPECT_TRUE(r.FailedSteps.empty()) << r.FailedSteps[0].error;
  }
  st->SetMeta("ssh_password_login", "0");
  EXPECT_TRUE(ap->ApplyInternal(Ctx(), "ssh change").FailedSteps.empty());
  EXPECT_TRUE(ap->LastFailedSteps().empty());
  EXPECT_EQ(Count("systemctl restart systemd-timesyncd"), 1);
  EXPECT_EQ(Count("systemctl reload ssh"), 1);
  EXPECT_EQ(Count("systemctl reload sshd"), 1);
  const auto logs = Logs();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "timesync: the unit systemd-timesyncd is not on this box; the step is left out until brx restarts"),
            1);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "ssh: the unit ssh or sshd is not on this box; the step is left out until brx restarts"),
            1);
  // Any other failure of the same command is still a failure.
  NewApplier();
  runner.On({"systemctl", "restart", "systemd-timesyncd"}, Fail("Job for systemd-timesyncd.service failed.\n", 1));
  ASSERT_EQ(ap->Reconcile(Ctx()).FailedSteps.size(), 1u);
}

// The step retry runs the failed steps alone: no ruleset check or load, no snapshot, no
// step that did not fail.
TEST_F(ServicesTest, RetryRunsOnlyTheFailedStepsWithoutTheRuleset) {
  fs::WriteFileAtomic(tmp.File("etc-full"), "", 0644);
  P.SysctlFile = tmp.File("etc-full/sysctl.d/99-brx.conf");
  fs::MakeDirs(tmp.File("etc/systemd"));
  runner.On({"systemctl", "restart", "systemd-timesyncd"}, Fail("Job for systemd-timesyncd.service failed.\n"));
  NewApplier();
  ASSERT_EQ(ap->ApplyInternal(Ctx(), "dns change").FailedSteps.size(), 2u);
  const int64_t snapshots = Snapshots();

  runner.Clear();
  std::vector<StepFailure> still = ap->RetryFailedSteps(Ctx());
  ASSERT_EQ(still.size(), 2u);
  EXPECT_EQ(still[0].step, "sysctl");
  EXPECT_EQ(still[1].step, "timesync");
  EXPECT_EQ(ap->LastFailedSteps(), still);

  std::filesystem::remove(tmp.File("etc-full"));
  fs::MakeDirs(tmp.File("etc-full/sysctl.d"));
  runner.Clear();
  runner.On({"systemctl", "restart", "systemd-timesyncd"}, Out(""));
  EXPECT_TRUE(ap->RetryFailedSteps(Ctx()).empty());
  EXPECT_TRUE(ap->LastFailedSteps().empty());
  EXPECT_TRUE(fs::Exists(P.SysctlFile));
  EXPECT_EQ(Count("systemctl restart systemd-timesyncd"), 1);
  EXPECT_EQ(IndexOf("nft"), -1) << "the ruleset was checked or loaded again";
  EXPECT_EQ(IndexOf("ip "), -1) << "a step that had not failed ran";
  EXPECT_EQ(Snapshots(), snapshots);

  // Nothing failed: nothing runs.
  runner.Clear();
  EXPECT_TRUE(ap->RetryFailedSteps(Ctx()).empty());
  EXPECT_TRUE(Calls().empty());
}

// A drop-in written while no reload could take it up is not in force: it is owed until a
// reload succeeds, even though the file already says what the intent wants.
TEST_F(ServicesTest, AFailedSSHReloadIsOwedUntilOneSucceeds) {
  fs::MakeDirs(dirOf(P.SSHDropIn));
  runner.On({"systemctl", "reload"}, Fail("boom\n"));
  ASSERT_EQ(ap->ApplyInternal(Ctx(), "ssh change").FailedSteps.size(), 1u);
  EXPECT_EQ(fs::ReadFile(P.SSHDropIn), SSHDropIn(true));

  runner.On({"systemctl", "reload"}, Out(""));
  EXPECT_TRUE(ap->RetryFailedSteps(Ctx()).empty());
  EXPECT_EQ(Count("systemctl reload ssh"), 2);
  ap->ApplyInternal(Ctx(), "ssh change");
  EXPECT_EQ(Count("systemctl reload ssh"), 2) << "reloaded again once in force";
}

}  // namespace
}  // namespace brx::apply::testing
