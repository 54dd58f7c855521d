#include "render/tc.h"

#include <gtest/gtest.h>

#include "render/svc_support.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx::render {
namespace {

store::BandwidthLimit Limit(int64_t id, std::string ip, int64_t up, int64_t down, int64_t enabled = 1) {
  return {id, std::move(ip), up, down, enabled, ""};
}

store::Intent Shaping(int64_t fair, int64_t up, int64_t down, int64_t tunnel, std::vector<store::BandwidthLimit> caps) {
  store::Intent in;
  in.Shaping = {1, 1, fair, up, down, tunnel};
  in.BandwidthLimits = std::move(caps);
  return in;
}

struct Golden {
  const char* file;
  store::Intent in;
  bool htbOnly;  // runs on a kernel without cake
};

std::vector<Golden> Goldens() {
  store::Intent off = Shaping(1, 20000, 100000, 1, {Limit(1, "192.168.1.50", 5000, 20000)});
  off.Shaping.Enabled = 0;
  return {
      {"tc-disabled.sh", off, true},
      // cake on both roots, no caps, tunnel shaped at the upload rate
      {"tc-fair-cake.sh", Shaping(1, 20000, 100000, 1, {}), false},
      // no WAN qdisc, IFB and LAN trees at the unlimited rate, no cake leaf
      {"tc-htb-caps.sh", Shaping(0, 0, 0, 0, {Limit(1, "192.168.1.50", 5000, 20000)}), true},
      // download caps under fairness: cake leaf on class 999; tunnel cake unlimited
      {"tc-fair-caps.sh",
       Shaping(1, 0, 0, 1, {Limit(1, "192.168.1.50", 5000, 20000), Limit(2, "192.168.1.0/28", 0, 8000)}), false},
      // HTB everywhere; class numbers count capped rows only
      {"tc-htb-wan.sh",
       Shaping(0, 10000, 50000, 0,
               {Limit(1, "192.168.1.10", 2000, 0), Limit(2, "192.168.1.0/28", 0, 8000),
                Limit(3, "192.168.1.99", 100, 100, 0), Limit(4, "192.168.1.20", 3000, 9000)}),
       true},
  };
}

TEST(TC, Goldens) {
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.file);
    testing::LogLines log;
    testing::ExpectGolden(g.file, TC(g.in, {}, log.Fn()));
    EXPECT_TRUE(log.lines.empty()) << log.Joined();
  }
}

TEST(TC, GoldensPassShSyntaxCheck) {
  BRX_NEED_PROGRAMS("sh");
  testing::TempDir dir;
  for (const auto& g : Goldens()) {
    fs::WriteFileAtomic(dir.File(g.file), TC(g.in, {}), 0755);
    auto r = testing::Run({"sh", "-n", dir.File(g.file)});
    EXPECT_TRUE(r.Ok()) << g.file << ": " << testing::Describe(r);
  }
}

// The script runs as root under sh: a host address that is not a parsed IPv4 address or
// prefix drops its row (logged) and never reaches the text.
TEST(TC, UnparsableHostNeverReachesTheScript) {
  const char* bad[] = {"10.0.0.5; reboot", "10.0.0.5\nreboot", "$(reboot)", "`reboot`", "10.0.0.5 ",
                       "10.0.0.0/33",      "10.0.0.5/24 reboot", ""};
  store::Intent clean = Shaping(0, 10000, 50000, 0, {Limit(1, "192.168.1.10", 2000, 4000)});
  for (const char* ip : bad) {
    store::Intent in = clean;
    in.BandwidthLimits.insert(in.BandwidthLimits.begin(), Limit(9, ip, 1000, 1000));
    testing::LogLines log;
    std::string text = TC(in, {}, log.Fn());
    EXPECT_EQ(text, TC(clean, {})) << "row must vanish entirely: " << ip;
    ASSERT_EQ(log.lines.size(), 1u) << log.Joined();
    EXPECT_EQ(log.lines[0].rfind("tc: bandwidth limit 9 skipped: lan_ip ", 0), 0u) << log.lines[0];
    EXPECT_EQ(log.lines[0].find('\n'), std::string::npos);
  }
  // Disabled or rate-less rows are not checked, so they log nothing.
  store::Intent quiet = clean;
  quiet.BandwidthLimits.push_back(Limit(8, "junk", 1000, 1000, 0));
  quiet.BandwidthLimits.push_back(Limit(7, "junk", 0, 0));
  testing::LogLines log;
  EXPECT_EQ(TC(quiet, {}, log.Fn()), TC(clean, {}));
  EXPECT_TRUE(log.lines.empty()) << log.Joined();
}

// Interface names come from the box, not the intent, but they reach the script too: an odd
// one is single-quoted, so the shell never expands it.
TEST(TC, OddInterfaceNamesAreQuoted) {
  BRX_NEED_PROGRAMS("sh", "env");
  testing::TempDir dir;
  std::string wan = "wan$(touch " + dir.File("pwned") + ")";
  std::string text = TC(store::Intent{}, Inputs{wan, "lan'x"});
  EXPECT_NE(text.find("\nWAN='" + wan + "'\nLAN='lan'\\''x'\n"), std::string::npos) << text;

  fs::WriteFileAtomic(dir.File("tc.sh"), text, 0755);
  auto r = testing::Run({"env", "TC=echo", "sh", dir.File("tc.sh")});
  ASSERT_TRUE(r.Ok()) << testing::Describe(r);
  EXPECT_NE(r.out.find("qdisc del dev " + wan + " root\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("qdisc del dev lan'x root\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::Exists(dir.File("pwned")));
}

// Runs the script for real inside a fresh network namespace with veth devices named as the
// renderer names them and an IFB device (modprobe is stubbed: a test never loads modules
// on this machine). Runs it twice and prints the traffic-control state after each run.
const char* kRunScript = R"(set -e
ip link add wan0 type veth peer name wan0p
ip link add ifb0 type ifb
if [ "$3" = with-lan ]; then ip link add lan0 type veth peer name lan0p; fi
for d in lo wan0 wan0p ifb0 lan0 lan0p; do ip link set "$d" up 2>/dev/null || true; done
PATH="$2:$PATH"
# Packet counters and action indexes move between runs; the structure must not.
state() {
  for d in wan0 lan0 ifb0; do
    ip link show "$d" >/dev/null 2>&1 || continue
    echo "== $d"; tc qdisc show dev $d; tc class show dev $d; tc filter show dev $d; tc filter show dev $d parent ffff:
  done | sed -e 's/direct_packets_stat [0-9]*//' -e 's/index [0-9]* ref/index ref/'
}
sh "$1"; state > "$2/first"
sh "$1"; state > "$2/second"
cmp -s "$2/first" "$2/second" || { echo "second run left a different state"; diff "$2/first" "$2/second"; exit 91; }
cat "$2/first"
)";

exec::Result RunInNamespace(const testing::TempDir& dir, const std::string& script, bool withLan = true) {
  fs::WriteFileAtomic(dir.File("tc.sh"), script, 0755);
  fs::WriteFileAtomic(dir.File("modprobe"), "#!/bin/sh\nexit 0\n", 0755);
  return testing::Run(
      {"unshare", "-n", "sh", "-c", kRunScript, "sh", dir.File("tc.sh"), dir.path(), withLan ? "with-lan" : "no-lan"});
}

TEST(TC, HTBScriptsRunInANamespace) {
  BRX_NEED_ROOT();
  BRX_NEED_PROGRAMS("unshare", "ip", "tc", "sh");
  for (const auto& g : Goldens()) {
    if (!g.htbOnly) continue;
    SCOPED_TRACE(g.file);
    testing::TempDir dir;
    auto r = RunInNamespace(dir, TC(g.in, {}));
    ASSERT_TRUE(r.Ok()) << testing::Describe(r);
    if (std::string(g.file) == "tc-htb-wan.sh") {
      for (const char* want : {"class htb 1:1 root rate 10Mbit", "class htb 1:10 parent 1:1", "class htb 1:11",
                               "class htb 1:50 parent 1:1", "class htb 1:51", "match c0a8010a/ffffffff at 12",
                               "match c0a80100/fffffff0 at 16", "action order 1: mirred (Egress Redirect to device ifb0)"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
      EXPECT_EQ(r.out.find("1:12"), std::string::npos) << "the disabled row has no class\n" << r.out;
    }
    if (std::string(g.file) == "tc-disabled.sh") {
      EXPECT_EQ(r.out.find("htb"), std::string::npos) << r.out;
    }
  }
}

TEST(TC, FailingAddEndsTheScript) {
  BRX_NEED_ROOT();
  BRX_NEED_PROGRAMS("unshare", "ip", "tc", "sh");
  testing::TempDir dir;
  auto r = RunInNamespace(dir, TC(Goldens()[2].in, {}), /*withLan=*/false);
  EXPECT_FALSE(r.Ok()) << "no lan0: the first add on it must stop the script\n" << testing::Describe(r);
  EXPECT_NE(r.status, 91) << "failed for the wrong reason";
}

// This kernel may lack cake; the cake scripts are then covered by their golden files only.
TEST(TC, CakeScriptsRunWhereTheKernelHasCake) {
  BRX_NEED_ROOT();
  BRX_NEED_PROGRAMS("unshare", "ip", "tc", "sh");
  auto probe = testing::Run({"unshare", "-n", "sh", "-c",
                             "ip link add d0 type veth peer name d1 && tc qdisc add dev d0 root cake unlimited"});
  if (!probe.Ok()) BRX_SKIP(kMachineLacks) << "kernel has no cake qdisc; cake scripts checked by golden file and sh -n only";
  for (const auto& g : Goldens()) {
    if (g.htbOnly) continue;
    SCOPED_TRACE(g.file);
    testing::TempDir dir;
    auto r = RunInNamespace(dir, TC(g.in, {}));
    EXPECT_TRUE(r.Ok()) << testing::Describe(r);
  }
}

}  // namespace
}  // namespace brx::render
