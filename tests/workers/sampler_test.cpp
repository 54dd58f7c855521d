/*
 * Tests the sampler worker, which reads an interface's receive and transmit bytes from a net/dev
 * style table, the conntrack count from a file, and the packet counters of the dynb_syn nft set
 * through a command runner. It also counts the automatic blocks in the store, and each Sample call
 * writes all of these as one metric_sample row. Dashboard and Metrics build JSON from the store
 * afterwards. The fixture points SamplerPaths at files it writes into a temp directory and answers
 * nft with a FakeRunner. The last test instead uses real nft and /proc inside a network namespace,
 * reached from a thread that joined it.
 */
#include "workers/sampler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "common/timefmt.h"
#include "logstore/netns.h"
#include "support/skip.h"
#include "support/tempdir.h"

namespace brx::workers {
namespace {

// Shaped like /proc/net/dev: two header lines, then "name:" followed by eight receive and eight
// transmit fields, so rx is the first field after the colon and tx the ninth. "wan0x" comes before
// "wan0", so matching must be on the whole name for wan0 to give 123456789 and 987654321 rather
// than 77 and 88. " short" has too few fields to reach the transmit column.
const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
    "wan0x:      77       1    0    0    0     0          0         0       88       1    0    0    0     0       0          0\n"
    "  wan0: 123456789  1000    0    0    0     0          0         0 987654321  2000    0    0    0     0       0          0\n"
    " short: 1 2 3\n";

// The parsing helpers as free functions. An unknown or truncated interface gives a (0, 0) pair
// rather than an error, and a set listing without counters sums to 0.
TEST(SamplerParseTest, InterfaceBytesAndSetCounters) {
  EXPECT_EQ(IfaceBytesFrom(kNetDev, "wan0"), std::make_pair(int64_t(123456789), int64_t(987654321)));
  EXPECT_EQ(IfaceBytesFrom(kNetDev, "lo"), std::make_pair(int64_t(1000), int64_t(1000)));
  EXPECT_EQ(IfaceBytesFrom(kNetDev, "eth9"), std::make_pair(int64_t(0), int64_t(0)));
  EXPECT_EQ(IfaceBytesFrom(kNetDev, "short"), std::make_pair(int64_t(0), int64_t(0)));
  // Only the "counter packets" figures are added, 5 + 7 = 12; the bytes figures 300 and 1 play no
  // part.
  EXPECT_EQ(CounterPacketsSum("elements = { 1.2.3.4 counter packets 5 bytes 300, 1.2.3.5 counter packets 7 bytes 1 }"),
            12);
  EXPECT_EQ(CounterPacketsSum("set dynb_syn { type ipv4_addr }"), 0);
}

// Members are built in declaration order, so tmp exists before st and paths call tmp.File in their
// initializers. Each test gets its own directory, store and fake runner.
struct SamplerTest : ::testing::Test {
  brx::testing::TempDir tmp;
  std::unique_ptr<store::Store> st = store::Store::Open(tmp.File("intent.db"));
  exec::FakeRunner nft;
  SamplerPaths paths{tmp.File("net_dev"), tmp.File("nf_conntrack_count")};

  // Each std::ofstream is a temporary, closed and flushed at the end of its statement, so the
  // files are complete before any Sample reads them. Of the three blocks, two are 'auto' and one
  // is 'manual', which gives the 2 automatic and 3 total that the tests expect.
  void SetUp() override {
    std::ofstream(paths.netDev) << kNetDev;
    std::ofstream(paths.conntrackCount) << "42\n";
    auto db = st->DB();
    db.Exec("INSERT INTO blocked_ip(address,source,reason,hits,created_utc,expires_utc) VALUES"
            "('198.51.100.1','manual','noisy',0,'2026-03-01T08:00:00Z',NULL),"
            "('198.51.100.2','auto','syn-flood',5,'2026-03-01T09:00:00Z','2026-03-02T09:00:00Z'),"
            "('198.51.100.3','auto',NULL,1,'2026-03-01T10:00:00Z',NULL)");
  }
  // Dereferences the row unchecked, so the query must return at least one row; only column 0 is
  // read.
  int64_t Int(const std::string& sql) { return store::AsInt((*st->DB().QueryRow(sql))[0]); }
};

// The fake runner answers the exact nft argv that lists dynb_syn, giving 5 + 7 = 12 syn drops.
// Bytes come from the wan0 line and conntrack from the "42" file.
TEST_F(SamplerTest, SampleStoresTheFiguresAndDashboardShowsThem) {
  nft.On({"nft", "list", "set", "inet", "filter", "dynb_syn"},
         exec::Result{0, 0, false, "elements = { 10.0.0.1 counter packets 5 bytes 300, 10.0.0.2 counter packets 7 bytes 1 }", ""});
  Sampler s(*st, nft, "wan0", paths);
  s.Sample(Ctx());
  auto row = *st->DB().QueryRow("SELECT rx_bytes,tx_bytes,conntrack,autoblocks,syn_drops,granularity,ts_utc FROM metric_sample");
  EXPECT_EQ(store::AsInt(row[0]), 123456789);
  EXPECT_EQ(store::AsInt(row[1]), 987654321);
  EXPECT_EQ(store::AsInt(row[2]), 42);
  EXPECT_EQ(store::AsInt(row[3]), 2);  // the automatic blocks only
  EXPECT_EQ(store::AsInt(row[4]), 12);
  // A freshly taken sample is stored with granularity "raw".
  EXPECT_EQ(store::AsText(row[5]), "raw");
  // Twenty characters is the length of a whole-second "YYYY-MM-DDTHH:MM:SSZ" timestamp.
  EXPECT_EQ(store::AsText(row[6]).size(), 20u);

  // Keys come out in alphabetical order. blocked_list runs newest created_utc first, and a NULL
  // expires_utc or reason appears as "". No country matches these addresses here, so
  // blocked_countries is empty.
  EXPECT_EQ(MarshalJSON(s.Dashboard(Ctx())),
            R"({"blocked_auto":2,"blocked_countries":[],"blocked_list":[)"
            R"({"address":"198.51.100.3","created_utc":"2026-03-01T10:00:00Z","expires_utc":"","hits":1,"reason":"","source":"auto"},)"
            R"({"address":"198.51.100.2","created_utc":"2026-03-01T09:00:00Z","expires_utc":"2026-03-02T09:00:00Z","hits":5,"reason":"syn-flood","source":"auto"},)"
            R"({"address":"198.51.100.1","created_utc":"2026-03-01T08:00:00Z","expires_utc":"","hits":0,"reason":"noisy","source":"manual"}],)"
            R"("blocked_manual":1,"blocked_total":3,"conntrack":42,"rx_bytes":123456789,"tx_bytes":987654321})");
}

// The dashboard's blocked source countries: the last day's blocks of any source, each by the
// listed country whose CIDRs hold it (a block of a range by its first address), the most
// first, at most six; a source in no listed country and an older block count nowhere.
TEST_F(SamplerTest, DashboardCountsTheLastDaysBlockedSourcesByCountry) {
  // Formats the current time minus the given hours as RFC 3339. "old" at 25 hours falls outside
  // the last day, "now" inside it.
  const auto at = [](std::chrono::hours ago) { return FormatRFC3339(std::chrono::system_clock::now() - ago); };
  const std::string now = at(std::chrono::hours(0)), old = at(std::chrono::hours(25));
  auto db = st->DB();
  const char* cidrs[][2] = {{"DE", "192.0.2.0/25"}, {"US", "203.0.113.0/24"}, {"US", "198.18.0.0/15"},
                            {"FR", "192.0.2.128/25"}, {"BR", "100.64.1.0/24"}, {"CN", "100.64.2.0/24"},
                            {"IN", "100.64.3.0/24"}, {"RU", "100.64.4.0/24"}};
  for (const auto& [cc, cidr] : cidrs) db.Exec("INSERT INTO geoip_cidr(cc,cidr) VALUES(?,?)", {cc, cidr});
  const char* blocks[][2] = {{"192.0.2.7", "now"},      {"203.0.113.5", "now"},   {"198.19.4.4", "now"},
                             {"203.0.113.0/28", "now"}, {"192.0.2.200", "now"},   {"100.64.1.1", "now"},
                             {"100.64.2.1", "now"},     {"100.64.3.1", "now"},    {"100.64.4.1", "now"},
                             {"192.0.2.9", "old"},      {"10.9.9.9", "now"},      {"2001:db8::1", "now"}};
  for (const auto& [address, when] : blocks)
    db.Exec("INSERT INTO blocked_ip(address,source,reason,hits,created_utc) VALUES(?,'auto','e2e',1,?)",
            {address, std::string(when) == "now" ? now : old});
  // Dashboard reads the store directly, so no Sample is needed first.
  Sampler s(*st, nft, "wan0", paths);
  EXPECT_EQ(MarshalJSON(s.Dashboard(Ctx())["blocked_countries"]),
            R"([{"cc":"US","count":3},{"cc":"BR","count":1},{"cc":"CN","count":1},{"cc":"DE","count":1},)"
            R"({"cc":"FR","count":1},{"cc":"IN","count":1}])");
}

// Every source fails: nft exits 1, "lan9" is absent and both paths point at a file that does not
// exist. The readings fall back to 0, but autoblocks still comes from the store (2), and the row
// is written.
TEST_F(SamplerTest, FailingSourcesGiveZeroAndTheSampleStillLands) {
  nft.On({"nft"}, exec::Result{1, 0, false, "", "Error: No such file or directory"});
  Sampler s(*st, nft, "lan9", SamplerPaths{tmp.File("missing"), tmp.File("missing")});
  s.Sample(Ctx());
  EXPECT_EQ(Int("SELECT count(*) FROM metric_sample WHERE rx_bytes=0 AND tx_bytes=0 AND conntrack=0 AND syn_drops=0 "
                "AND autoblocks=2"),
            1);
}

// Only an automatic block is an attack event: a manual one between two samples leaves the
// stored figure as it was.
TEST_F(SamplerTest, ManualBlocksAreNoAttackEvents) {
  Sampler s(*st, nft, "wan0", paths);
  // The highest id is the sample taken last.
  auto newest = [&] { return Int("SELECT autoblocks FROM metric_sample ORDER BY id DESC LIMIT 1"); };
  s.Sample(Ctx());
  EXPECT_EQ(newest(), 2);
  st->DB().Exec("INSERT INTO blocked_ip(address,source,reason,hits,created_utc) VALUES"
                "('203.0.113.9','manual','by hand',0,'2026-03-01T11:00:00Z')");
  s.Sample(Ctx());
  EXPECT_EQ(newest(), 2);
  st->DB().Exec("INSERT INTO blocked_ip(address,source,reason,hits,created_utc) VALUES"
                "('203.0.113.10','auto','syn-flood',3,'2026-03-01T11:00:10Z')");
  s.Sample(Ctx());
  // The automatic insert raises the figure from 2 to 3, whereas the manual insert before it did
  // not.
  EXPECT_EQ(newest(), 3);
}

// 300 rows share one timestamp, with rx = i and tx = 2i. The first entry returned is the row
// inserted last (rx 300, tx 600), so results run newest first. Both "" and "1h" stop at 288 rows,
// while "24h" returns all 300.
TEST_F(SamplerTest, MetricsWindows) {
  // All 300 inserts run in a single transaction.
  st->WithTx(Ctx(), [](store::Tx& tx) {
    for (int i = 1; i <= 300; ++i)
      tx.Exec("INSERT INTO metric_sample(ts_utc,rx_bytes,tx_bytes,conntrack,autoblocks) VALUES(?,?,?,?,?)",
                  {std::string("2026-03-01T00:00:00Z"), int64_t(i), int64_t(2 * i), int64_t(3), int64_t(4)});
  });
  Sampler s(*st, nft, "", paths);
  Json recent = s.Metrics(Ctx(), "");
  ASSERT_EQ(recent.size(), 288u);
  EXPECT_EQ(MarshalJSON(recent[0]), R"({"autoblocks":4,"conntrack":3,"rx":300,"ts":"2026-03-01T00:00:00Z","tx":600})");
  EXPECT_EQ(s.Metrics(Ctx(), "1h").size(), 288u);
  EXPECT_EQ(s.Metrics(Ctx(), "24h").size(), 300u);
}

// nft run inside one network namespace.
class NetnsRunner : public exec::Runner {
 public:
  explicit NetnsRunner(std::string ns) : ns_(std::move(ns)) {}
  using exec::Runner::Run;
  // Every command is wrapped by NetnsPair::In for this namespace and then run for real. Overriding
  // one Run would hide the base's other overloads; the using-declaration above keeps them
  // callable.
  exec::Result Run(const Ctx& ctx, const exec::Cmd& cmd) override {
    return real_.Run(ctx, brx::testing::NetnsPair::In(ns_, cmd));
  }

 private:
  std::string ns_;
  exec::RealRunner real_;
};

// Skips with the reason NetnsPair gives when namespaces cannot be set up. inA runs argv inside
// namespace A, flags a failed run, and returns stdout.
TEST_F(SamplerTest, RealCountersInsideANetworkNamespace) {
  if (auto why = brx::testing::NetnsPair::Unavailable(); !why.empty()) BRX_SKIP(kPrerequisite) << why;
  brx::testing::NetnsPair pair;
  auto inA = [&](std::vector<std::string> argv) {
    auto r = pair.Run(brx::testing::NetnsPair::In(pair.A(), std::move(argv)));
    EXPECT_TRUE(r.Ok()) << r.err;
    return r.out;
  };
  // The ct rule on A's output hook involves connection tracking in A's outgoing traffic, which the
  // conntrack >= 1 check relies on. The set is created with two counted elements, so the expected
  // syn_drops is again 5 + 7 = 12.
  inA({"nft", "add table inet filter; add chain inet filter output { type filter hook output priority 0; }; "
              "add rule inet filter output ct state new accept; "
              "add set inet filter dynb_syn { type ipv4_addr; flags dynamic; counter; }; "
              "add element inet filter dynb_syn { 10.203.0.2 counter packets 5 bytes 300, 10.203.0.9 counter packets 7 bytes 1 }"});
  // Reads A's "va" statistics through cat run in A, independent of the calling thread's namespace.
  auto sysBytes = [&](const char* which) {
    return std::stoll(inA({"cat", std::string("/sys/class/net/va/statistics/") + which}));
  };

  NetnsRunner nft(pair.A());
  Sampler s(*st, nft, "va",
            SamplerPaths{"/proc/thread-self/net/dev", "/proc/sys/net/netfilter/nf_conntrack_count"});
  Json dash;
  std::string err;
  int64_t rx0 = 0, tx0 = 0;
  // The thread reads /proc from inside namespace A.
  std::thread([&] {
    // setns changes only this thread's network namespace; the main thread stays in the host's.
    int fd = ::open(("/run/netns/" + pair.A()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      // The error text is handed back through err and checked after join.
      err = std::strerror(errno);
      return;
    }
    ::close(fd);
    // Ten datagrams of 1000 bytes to B; B's port-unreachable answers come back.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, brx::testing::NetnsPair::kAddrB, &to.sin_addr);
    const std::string payload(1000, 'p');
    for (int i = 0; i < 10; ++i)
      ::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(sock);
    // Read after sending and before Sample, so these are lower bounds for the stored figures; rx1
    // and tx1, taken after the join, are the upper bounds.
    rx0 = sysBytes("rx_bytes");
    tx0 = sysBytes("tx_bytes");
    s.Sample(Ctx());
    dash = s.Dashboard(Ctx());
  }).join();
  ASSERT_TRUE(err.empty()) << err;
  const int64_t rx1 = sysBytes("rx_bytes"), tx1 = sysBytes("tx_bytes");
  // Ten 1000-byte payloads alone already exceed 10000 transmitted bytes.
  EXPECT_GT(tx0, 10000);

  auto row = *st->DB().QueryRow("SELECT rx_bytes,tx_bytes,conntrack,syn_drops FROM metric_sample");
  // Counters only grow, so each stored value must lie between its before and after readings.
  EXPECT_GE(store::AsInt(row[0]), rx0);
  EXPECT_LE(store::AsInt(row[0]), rx1);
  EXPECT_GE(store::AsInt(row[1]), tx0);
  EXPECT_LE(store::AsInt(row[1]), tx1);
  EXPECT_GE(store::AsInt(row[2]), 1);  // the datagrams' flow
  EXPECT_EQ(store::AsInt(row[3]), 12);
  EXPECT_GE(dash["tx_bytes"].get<int64_t>(), tx0);
  EXPECT_GE(dash["conntrack"].get<int64_t>(), 1);
  // The host's own view knows no "va".
  EXPECT_EQ(Sampler(*st, nft, "va").IfaceBytes(), std::make_pair(int64_t(0), int64_t(0)));
}

}  // namespace
}  // namespace brx::workers
