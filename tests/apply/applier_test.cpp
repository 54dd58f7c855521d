#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "apply/fixture.h"
#include "apply/render_inputs.h"
#include "common/error.h"
#include "render/failclosed.h"

namespace brx::apply::testing {
namespace {

using ApplierTest = ApplyFixture;

TEST_F(ApplierTest, RejectedRulesetChangesNothingAndWritesNoSnapshot) {
  runner.On({"nft", "-c"}, Fail("Error: syntax error, unexpected junk\n"));
  try {
    ap->Apply(Ctx(), "manual-apply");
    FAIL() << "expected the check to fail";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nft validate failed (nothing applied): exit status 1: Error: syntax error, unexpected junk\n");
  }
  EXPECT_EQ(Calls(), std::vector<std::string>{"nft -c -f " + P.NftFile + ".staged"});
  EXPECT_EQ(Snapshots(), 0);
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key='config_version'"), "<none>");
  EXPECT_TRUE(fs::Exists(P.NftFile + ".staged"));
  EXPECT_FALSE(fs::Exists(P.NftFile));
  EXPECT_FALSE(ap->PendingConfirm().first);
}

TEST_F(ApplierTest, FailedLoadKeepsSnapshotAndSkipsServices) {
  SetMinutes(5);
  runner.On({"nft", "-f"}, Fail("Error: Could not process rule\n"));
  EXPECT_THROW(
      {
        try {
          ap->Apply(Ctx(), "manual-apply");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "nft apply failed: exit status 1: Error: Could not process rule\n");
          throw;
        }
      },
      Error);
  EXPECT_EQ(Snapshots(), 1);
  EXPECT_EQ(Int("SELECT confirmed FROM config_snapshot"), 0);  // as decided before the load
  EXPECT_EQ(IndexOf("sysctl -q -p"), -1);
  EXPECT_EQ(IndexOf("systemctl"), -1);
  EXPECT_EQ(IndexOf("nft -a list"), -1);
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key='config_version'"), "<none>");
  EXPECT_FALSE(ap->PendingConfirm().first);
  // Nor is anything left pending for the next start: the pass failed, nothing to confirm.
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key=?", {std::string(kPendingConfirmKey)}), "<none>");
}

TEST_F(ApplierTest, CompletePassInOrder) {
  SetLan("10.10.0.1");
  Result r = ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(r.Version, 1);
  EXPECT_EQ(r.SnapshotID, 1);
  EXPECT_TRUE(r.Confirmed);
  EXPECT_EQ(r.NftGen, "7");

  // The ruleset goes in before the box takes an address or forwards a packet.
  int check = IndexOf("nft -c -f"), addr = IndexOf("ip addr add 10.10.0.1/24 dev lan0"), load = IndexOf("nft -f"),
      sysctl = IndexOf("sysctl -q -p"), forward = IndexOf("sysctl -q -w net.ipv4.ip_forward=1"),
      wg = IndexOf("ip link del wg0"), list = IndexOf("nft -a list table inet filter");
  ASSERT_GE(check, 0);
  EXPECT_LT(check, load);
  EXPECT_LT(load, addr);
  EXPECT_LT(addr, sysctl);
  EXPECT_LT(sysctl, forward);
  EXPECT_LT(forward, wg);
  EXPECT_LT(wg, list);
  EXPECT_GE(forward, 0) << "forwarding never switched on";

  EXPECT_EQ(fs::ReadFile(P.NftFile), fs::ReadFile(P.NftFile + ".staged"));
  EXPECT_TRUE(fs::Exists(P.SysctlFile));
  auto row = st->DB().QueryRow("SELECT label, kind, confirmed, schema_version, intent_json FROM config_snapshot WHERE id=1");
  ASSERT_TRUE(row);
  EXPECT_EQ(store::AsText((*row)[0]), "dns change");
  EXPECT_EQ(store::AsText((*row)[1]), "apply");
  EXPECT_EQ(store::AsInt((*row)[2]), 1);
  EXPECT_EQ(store::AsInt((*row)[3]), store::kCurrentSchemaVersion);
  EXPECT_EQ(store::AsText((*row)[4]), st->LoadIntent(Ctx()).JSON());

  EXPECT_EQ(ap->ApplyInternal(Ctx(), "dns change").Version, 2);
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key='config_version'"), "2");
  NewApplier();  // a new process counts from 1 again
  EXPECT_EQ(ap->ApplyInternal(Ctx(), "dns change").Version, 1);
}

// The copy that a start falls back on is the last ruleset that really loaded: written only
// after a load succeeded, owner-only, and left alone by a pass whose load failed.
TEST_F(ApplierTest, KeepsTheLastRulesetThatLoaded) {
  const std::string kept = keptRulesetPath(P);
  EXPECT_EQ(ap->RulesetInUse(), RulesetSource::kNotLoaded);
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(ap->RulesetInUse(), RulesetSource::kIntent);
  const auto first = fs::ReadFile(kept);
  ASSERT_TRUE(first.has_value());
  // The loaded ruleset under one comment line that records the pass.
  const auto loaded = fs::ReadFile(P.NftFile);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(first->substr(first->find('\n') + 1), *loaded);
  EXPECT_EQ(first->rfind("# ", 0), 0u);
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Sql("UPDATE mgmt_listener SET port=444 WHERE iface='lan'");
  runner.On({"nft", "-f"}, Fail("Error: Could not process rule\n"));
  EXPECT_THROW(ap->ApplyInternal(Ctx(), "dns change"), Error);
  EXPECT_NE(fs::ReadFile(P.NftFile), first) << "the failed ruleset was staged";
  EXPECT_EQ(fs::ReadFile(kept), first) << "a ruleset that did not load replaced the kept one";
  EXPECT_EQ(ap->RulesetInUse(), RulesetSource::kIntent) << "the kernel keeps what it had";
}

TEST_F(ApplierTest, FallBackLoadsTheKeptRulesetOrTheFailClosedOne) {
  KeptLoad closed = ap->FallBackToKeptRuleset(Ctx());
  EXPECT_EQ(closed.source, RulesetSource::kFailClosed);
  EXPECT_EQ(ap->RulesetInUse(), RulesetSource::kFailClosed);
  EXPECT_TRUE(
      LoggedPrefix("FAIL-CLOSED RULESET LOADED: the intent's ruleset did not load and no earlier ruleset was "
                   "kept"))
      << closed.line;
  // No pass read the intent: the default interface and console port, no address moved.
  const auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"nft", "-f", "-"}));
  EXPECT_EQ(calls[0].input, render::FailClosedRuleset(render::FailClosedInputs{}));

  fs::MakeDirs(P.Dir);
  keepRuleset(P, "flush ruleset\ntable inet filter {\n}\n");
  KeptLoad kept = ap->FallBackToKeptRuleset(Ctx());
  EXPECT_EQ(kept.source, RulesetSource::kKept);
  EXPECT_EQ(ap->RulesetInUse(), RulesetSource::kKept);
  EXPECT_TRUE(Called("nft -f " + keptRulesetPath(P)));
  EXPECT_TRUE(Logged(kept.line)) << kept.line;

  // Not even the fail-closed one loads (no nf_tables in the kernel): said as it is.
  runner.On({"nft", "-f"}, Fail("Error: No such file or directory\n"));
  const KeptLoad none = ap->FallBackToKeptRuleset(Ctx());
  EXPECT_EQ(none.source, RulesetSource::kNone);
  EXPECT_EQ(ap->RulesetInUse(), RulesetSource::kNone);
  EXPECT_TRUE(Logged(none.line));
  EXPECT_EQ(none.line.rfind("NO RULESET LOADED: the intent's ruleset did not load and the kept one (", 0), 0u)
      << none.line;
  EXPECT_NE(none.line.find(", and the built-in fail-closed ruleset failed too: exit status 1: Error: No such file"),
            std::string::npos)
      << none.line;
}

// A first start whose ruleset is refused, with nothing kept: the fail-closed ruleset for the
// intent's LAN interface, console port and address, then those addresses under it; nothing
// of the refused ruleset and no forwarding.
TEST_F(ApplierTest, FirstStartWithARefusedRulesetFallsBackToFailClosedWithTheIntentsAddresses) {
  SetLan("10.10.0.1");
  Sql("UPDATE mgmt_listener SET port=8443 WHERE iface='lan'");
  Sql("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(1,'203.0.113.6',27,'203.0.113.1',1)");
  runner.On({"nft", "-c"}, Fail("Error: syntax error\n"));
  EXPECT_THROW(ap->Reconcile(Ctx()), Error);
  runner.Clear();
  const KeptLoad k = ap->FallBackToKeptRuleset(Ctx(), "nft validate failed (nothing applied): exit status 1");
  EXPECT_EQ(k.source, RulesetSource::kFailClosed);
  const auto calls = runner.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"nft", "-f", "-"}));
  const std::string text = calls[0].input.value_or("");
  EXPECT_NE(text.find("iifname \"lan0\" ip daddr 10.10.0.1 tcp dport { 22, 8443 } accept"), std::string::npos) << text;
  EXPECT_EQ(text.find("wan0"), std::string::npos) << text;
  const int load = IndexOf("nft -f -"), lan = IndexOf("ip addr add 10.10.0.1/24 dev lan0"),
            wan = IndexOf("ip addr add 203.0.113.6/27 dev wan0");
  EXPECT_GT(lan, load);
  EXPECT_GT(wan, load);
  EXPECT_EQ(IndexOf("sysctl -q -w net.ipv4.ip_forward"), -1) << "forwarding was switched on";
  EXPECT_TRUE(Logged(k.line));
  EXPECT_NE(k.line.find("only the console (port 8443) and SSH (port 22) answer on lan0"), std::string::npos) << k.line;
  const auto state = ap->Ruleset();
  EXPECT_EQ(state.source, RulesetSource::kFailClosed);
  EXPECT_EQ(state.error, "nft validate failed (nothing applied): exit status 1");

  // The retry that finds the intent mended puts its own ruleset back.
  runner.On({"nft", "-c"}, Out(""));
  ap->Reconcile(Ctx());
  EXPECT_EQ(ap->RulesetInUse(), RulesetSource::kIntent);
}

// A start whose ruleset fails brings back what the kept ruleset was made for: its pass's
// addresses and default route under it, then forwarding, so the LAN reaches the console.
TEST_F(ApplierTest, FallBackBringsTheKeptPassAddressesAndForwarding) {
  SetLan("10.10.0.1");
  Sql("INSERT INTO wan_ip(id,address,prefix,gateway,is_primary) VALUES(1,'203.0.113.6',27,'203.0.113.1',1)");
  ap->ApplyInternal(Ctx(), "dns change");
  const std::optional<KeptPass> pass = readKeptPass(P);
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->addressing.lanAddrs, std::vector<std::string>{"10.10.0.1/24"});
  EXPECT_EQ(pass->addressing.wanAddrs, std::vector<std::string>{"203.0.113.6/27"});
  EXPECT_EQ(pass->addressing.gateway, "203.0.113.1");
  EXPECT_FALSE(pass->forwarding.empty());

  // The intent moves on to a subnet whose ruleset is refused; the box starts again.
  SetLan("10.99.0.1");
  NewApplier();
  runner.Clear();
  runner.On({"nft", "-c"}, Fail("Error: syntax error\n"));
  EXPECT_THROW(ap->Reconcile(Ctx()), Error);
  const KeptLoad k = ap->FallBackToKeptRuleset(Ctx(), "nft validate failed (nothing applied): exit status 1");
  EXPECT_EQ(k.source, RulesetSource::kKept);
  const int load = IndexOf("nft -f " + keptRulesetPath(P)), lan = IndexOf("ip addr add 10.10.0.1/24 dev lan0"),
            wan = IndexOf("ip addr add 203.0.113.6/27 dev wan0"),
            route = IndexOf("ip route replace default via 203.0.113.1 dev wan0"),
            forward = IndexOf("sysctl -q -w net.ipv4.ip_forward=1");
  ASSERT_GE(load, 0);
  EXPECT_GT(wan, load);
  EXPECT_GT(lan, load);
  EXPECT_GT(route, load);
  EXPECT_GT(forward, std::max({lan, wan, route}));
  EXPECT_EQ(IndexOf("ip addr add 10.99.0.1"), -1) << "the refused intent's address came up";
  EXPECT_TRUE(LoggedPrefix("the kept ruleset's addresses are up, as when it loaded at " + pass->loadedUTC +
                           ": 10.10.0.1/24 on lan0, 203.0.113.6/27 on wan0, default route via 203.0.113.1"));
  const auto state = ap->Ruleset();
  EXPECT_EQ(state.source, RulesetSource::kKept);
  EXPECT_EQ(state.keptUTC, pass->loadedUTC);
  EXPECT_EQ(state.error, "nft validate failed (nothing applied): exit status 1");
  EXPECT_FALSE(state.sinceUTC.empty());
}

// A copy kept by an earlier release records no pass: the ruleset goes back alone.
TEST_F(ApplierTest, FallBackOnACopyWithoutStateMovesNoAddress) {
  fs::MakeDirs(P.Dir);
  keepRuleset(P, "flush ruleset\ntable inet filter {\n}\n");
  EXPECT_EQ(readKeptPass(P), std::nullopt);
  EXPECT_EQ(ap->FallBackToKeptRuleset(Ctx()).source, RulesetSource::kKept);
  for (const auto& c : Calls()) EXPECT_EQ(c.rfind("nft -f", 0), 0u) << c;
  EXPECT_TRUE(Logged("the kept ruleset records no addresses (kept by an earlier release): only the ruleset is back"));
}

TEST_F(ApplierTest, FailingServiceStepIsLoggedAndPassGoesOn) {
  runner.On({"sysctl", "-q", "-p"}, Fail("sysctl: permission denied on key net.ipv4.ip_forward\n", 255));
  runner.On({"systemctl", "restart", "unbound"}, Fail("Job for unbound.service failed.\n"));
  Result r = ap->Apply(Ctx(), "dns change");
  EXPECT_EQ(r.Version, 1);
  EXPECT_TRUE(Logged("sysctl apply FAILED: exit status 255: sysctl: permission denied on key net.ipv4.ip_forward"));
  EXPECT_TRUE(Logged("unbound restart: exit status 1: Job for unbound.service failed.\n"));
  EXPECT_TRUE(Called("ip link del wg0"));  // a later step still ran
}

TEST_F(ApplierTest, SysctlComplaintsWithExitZeroCountAsFailure) {
  runner.On({"sysctl", "-q", "-p"}, Out("", "sysctl: cannot stat /proc/sys/net/netfilter/nf_conntrack_max: No such file\n"));
  ap->Apply(Ctx(), "dns change");
  EXPECT_TRUE(Logged(
      "sysctl apply FAILED: errors on standard error: sysctl: cannot stat /proc/sys/net/netfilter/nf_conntrack_max: No such "
      "file"));
  // The key the kernel refused does not keep forwarding off behind the loaded ruleset.
  EXPECT_GT(IndexOf("sysctl -q -w net.ipv4.ip_forward=1"), IndexOf("sysctl -q -p"));
}

TEST_F(ApplierTest, SysctlWriteFailureSkipsTheLoad) {
  P.SysctlFile = tmp.File("no-such-dir/99-brx.conf");
  NewApplier();
  ap->Apply(Ctx(), "dns change");
  EXPECT_TRUE(LoggedPrefix("sysctl write " + P.SysctlFile + " FAILED: "));
  EXPECT_EQ(IndexOf("sysctl -q -p"), -1);
  EXPECT_GE(IndexOf("sysctl -q -w net.ipv4.ip_forward=1"), 0);
}

TEST_F(ApplierTest, WhichPassesArmCommitConfirm) {
  struct Case {
    const char* reason;
    bool op;
    int minutes;
    bool dry;
    bool arms;
  } cases[] = {
      {"manual-apply", true, 5, false, true},
      {"Manual fix of the WAN", true, 5, false, true},
      {"port_forward change", true, 5, false, true},
      {"vpn acl change", true, 5, false, true},
      {"rollback-after-failed-geoip change", true, 5, false, true},
      {"dns change", true, 5, false, false},
      {"backup import", true, 5, false, false},
      {"manual-apply", false, 5, false, false},  // internal passes never arm
      {"manual-apply", true, 0, false, false},   // switched off
      {"manual-apply", true, 5, true, false},    // a dry run changes nothing to confirm
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason + std::string(c.op ? " op" : " internal") + (c.dry ? " dry" : ""));
    SetMinutes(c.minutes);
    NewApplier();
    ap->DryRun = c.dry;
    Result r = c.op ? ap->Apply(Ctx(), c.reason) : ap->ApplyInternal(Ctx(), c.reason);
    EXPECT_EQ(r.Confirmed, !c.arms);
    EXPECT_EQ(ap->PendingConfirm(), std::make_pair(c.arms, c.arms ? r.SnapshotID : int64_t{0}));
    EXPECT_EQ(Int("SELECT confirmed FROM config_snapshot WHERE id=?", {r.SnapshotID}), c.arms ? 0 : 1);
    EXPECT_EQ(LoggedPrefix("commit-confirm armed: 5 minute(s) to confirm snapshot " + std::to_string(r.SnapshotID)), c.arms);
    if (c.arms) ap->Confirm(Ctx());
  }
}

TEST_F(ApplierTest, DryRunRunsNothingButSnapshotsAndCounts) {
  SetMinutes(5);
  ap->DryRun = true;
  Result r = ap->Apply(Ctx(), "manual-apply");
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(r.NftGen, "");
  EXPECT_EQ(r.Version, 1);
  EXPECT_TRUE(r.Confirmed);
  EXPECT_EQ(Snapshots(), 1);
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key='config_version'"), "1");
  EXPECT_EQ(Text("SELECT value FROM schema_meta WHERE key=?", {std::string(kPendingConfirmKey)}), "<none>");
  EXPECT_TRUE(fs::Exists(P.NftFile + ".staged"));
  EXPECT_FALSE(fs::Exists(P.NftFile));
}

TEST_F(ApplierTest, InterfacesNamedByMAC) {
  for (auto [name, mac] : {std::pair{"enp1s0", "aa:bb:cc:00:00:01"}, {"enp2s0", "aa:bb:cc:00:00:02"}}) {
    fs::MakeDirs(P.SysClassNet + "/" + name);
    fs::WriteFileAtomic(P.SysClassNet + "/" + name + "/address", std::string(mac) + "\n");
  }
  st->SetMeta("wan_mac", "  AA:BB:CC:00:00:02 ");
  st->SetMeta("lan_mac", "aa:bb:cc:99:99:99");  // no such port: the name stays
  SetLan("10.10.0.1");
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(RenderInputs(*st, P.SysClassNet), (render::Inputs{"enp2s0", "lan0"}));
  EXPECT_NE(fs::ReadFile(P.NftFile)->find("\"enp2s0\""), std::string::npos);
  EXPECT_TRUE(Called("ip link show lan0"));
  // Found once, a name stays for the applier's life even when its port goes missing.
  std::filesystem::remove_all(P.SysClassNet + "/enp2s0");
  runner.Clear();
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_NE(fs::ReadFile(P.NftFile)->find("\"enp2s0\""), std::string::npos);
  EXPECT_EQ(RenderInputs(*st, P.SysClassNet), render::Inputs{});
}

// Every command of a pass carries a deadline; one that hangs ends there and the pass, and
// with it the applier's mutex, goes on.
TEST_F(ApplierTest, HungCommandEndsAtItsDeadline) {
  fs::MakeDirs(tmp.File("etc/systemd"));
  ap->CommandTimeout = std::chrono::milliseconds(100);
  // Shared with the fixture's runner, which keeps the stand-in past this frame.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> withoutDeadline;
  };
  auto seen = std::make_shared<Seen>();
  runner.OnCtx({}, [seen](const Ctx& ctx, const exec::Cmd& cmd) {
    if (!ctx.Deadline()) {
      std::lock_guard lk(seen->mu);
      seen->withoutDeadline.push_back(cmd.argv[0]);
    }
    if (cmd.argv[0] == "nft" && cmd.argv.size() > 1 && cmd.argv[1] == "-a") return Out("table inet filter { # handle 7\n");
    return exec::Result{};
  });
  runner.OnCtx({"systemctl", "restart", "systemd-timesyncd"}, [](const Ctx& ctx, const exec::Cmd&) {
    EXPECT_FALSE(SleepFor(ctx, std::chrono::hours(1)));  // hung until the deadline
    exec::Result r;
    r.cancelled = true;
    return r;
  });
  ap->ApplyInternal(Ctx(), "dns change");
  EXPECT_EQ(ap->ApplyInternal(Ctx(), "dns change").Version, 2);
  std::lock_guard lk(seen->mu);
  EXPECT_TRUE(seen->withoutDeadline.empty()) << seen->withoutDeadline.front();
  EXPECT_EQ(Count("systemctl restart systemd-timesyncd"), 2);
}

// A port whose name could not be printed as it is (quotes, blanks, too long) is not taken.
TEST_F(ApplierTest, UnfitInterfaceNamesAreNotTaken) {
  for (std::string name : {"en\"p1", "en p1", "abcdefghijklmnop"}) {
    SCOPED_TRACE(name);
    fs::MakeDirs(P.SysClassNet + "/" + name);
    fs::WriteFileAtomic(P.SysClassNet + "/" + name + "/address", "aa:bb:cc:00:00:07\n");
    st->SetMeta("wan_mac", "aa:bb:cc:00:00:07");
    EXPECT_EQ(IfaceByMAC(P.SysClassNet, "AA:bb:cc:00:00:07"), name);
    EXPECT_EQ(RenderInputs(*st, P.SysClassNet).wan, "wan0");
    std::filesystem::remove_all(P.SysClassNet + "/" + name);
  }
  EXPECT_TRUE(render::IsIfaceName("enp1s0.100"));
  EXPECT_FALSE(render::IsIfaceName(""));
}

TEST(FirstHandle, FindsTheMarkerOnItsLine) {
  EXPECT_EQ(Applier::firstHandle("table inet filter { # handle 7\n\tchain input { # handle 1\n"), "7");
  EXPECT_EQ(Applier::firstHandle("\n# comment\nfoo # handle  12  \r\n"), "12");
  EXPECT_EQ(Applier::firstHandle("table inet filter {\n}\n"), "");
  EXPECT_EQ(Applier::firstHandle(""), "");
}

TEST(Paths, DataDirectoryLayout) {
  Paths p = pathsFor("/d");
  EXPECT_EQ(p.Dir, "/d");
  EXPECT_EQ(p.NftFile, "/d/ruleset.nft");
  EXPECT_EQ(p.UnboundCfg, "/d/unbound-brx.conf");
  EXPECT_EQ(p.RPZDir, "/d/rpz");
  EXPECT_EQ(p.SysctlFile, "/d/99-brx.conf");
  EXPECT_EQ(p.WgConf, "/d/wg0.conf");
  EXPECT_EQ(p.TCScript, "/d/tc.sh");
  EXPECT_EQ(p.AGHConfig, "");
  EXPECT_EQ(p.DnsmasqConfig, "");
  EXPECT_EQ(pathsFor("").NftFile, DefaultPaths().NftFile);
  EXPECT_EQ(DefaultPaths().NftFile, "/var/lib/brx/ruleset.nft");
  EXPECT_EQ(DefaultPaths().AGHConfig, "/var/lib/brx/agh/AdGuardHome.yaml");
}

// Every pass bounds the snapshots, not only the nightly one: beyond the newest few, only
// what a window on trial and its revert need stays; each one kept rolls back exactly.
TEST_F(ApplierTest, EveryPassBoundsTheSnapshotsAndEachKeptOneRollsBackExactly) {
  st->SetMeta("snapshot_keep", "3");
  st->SetMeta("snapshot_keep_days", "0");
  std::map<int64_t, std::string> texts;  // each snapshot's text while it was the newest
  auto pass = [&](const std::string& lan, const char* reason, bool op) {
    SetLan(lan);
    const Result r = op ? ap->Apply(Ctx(), reason) : ap->ApplyInternal(Ctx(), reason);
    texts[r.SnapshotID] = Text("SELECT intent_json FROM config_snapshot WHERE id=?", {r.SnapshotID});
    return r.SnapshotID;
  };
  for (int i = 0; i < 8; ++i) {
    pass("10.10." + std::to_string(i) + ".1", "dns change", true);
    EXPECT_LE(Snapshots(), 3) << i;
  }
  const int64_t baseline = texts.rbegin()->first;

  SetMinutes(5);
  const int64_t risky = pass("10.20.0.1", "manual-apply", true);
  ASSERT_TRUE(ap->PendingConfirm().first);
  for (int i = 0; i < 4; ++i) pass("10.20.1." + std::to_string(i + 1), "dns change", false);
  // The window from the risky change on and the baseline its revert restores.
  std::vector<int64_t> kept;
  for (const auto& row : st->DB().Query("SELECT id FROM config_snapshot ORDER BY id")) kept.push_back(store::AsInt(row[0]));
  std::vector<int64_t> expected{baseline};
  for (int64_t id = risky; id <= risky + 4; ++id) expected.push_back(id);
  EXPECT_EQ(kept, expected);

  ASSERT_TRUE(ap->Confirm(Ctx()));
  SetMinutes(0);
  for (int i = 0; i < 3; ++i) pass("10.30.0." + std::to_string(i + 1), "dns change", true);
  EXPECT_EQ(Snapshots(), 3);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM config_snapshot WHERE intent_json<>''"), 1) << "only the newest is whole";

  // With room for the rollbacks' own snapshots, each kept one is restored as it was taken.
  st->SetMeta("snapshot_keep", "100");
  kept.clear();
  for (const auto& row : st->DB().Query("SELECT id FROM config_snapshot ORDER BY id")) kept.push_back(store::AsInt(row[0]));
  for (int64_t id : kept) {
    const Result r = ap->Rollback(Ctx(), id);
    EXPECT_EQ(Text("SELECT intent_json FROM config_snapshot WHERE id=?", {r.SnapshotID}), texts.at(id)) << id;
  }
  EXPECT_FALSE(LoggedPrefix("snapshot retention failed")) << ::testing::PrintToString(Logs());
}

}  // namespace
}  // namespace brx::apply::testing
