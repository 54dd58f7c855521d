// The packet log against the real kernel: a ruleset that logs to NFLOG group 100 inside a
// namespace, packets sent across a veth pair, rows read back from the day file.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/fsutil.h"
#include "logstore/nflog.h"
#include "netns.h"
#include "support/skip.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace brx::logstore {
namespace {

using brx::testing::Background;
using brx::testing::NetnsPair;

const char* kRuleset = R"(table inet brxtest {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport 5001 log group 100 prefix "brx-DROP geoip: " drop
    tcp dport 5002 log group 100 prefix "brx-DNAT published: " accept
    meta nfproto ipv6 udp dport 5003 log group 100 prefix "brx-AUTO-BLOCK syn-flood: " drop
  }
}
)";

// Every traffic row of every day file in dir, oldest first, as "action src sport dst dport proto reason".
std::vector<std::string> TrafficRows(const std::string& dir) {
  std::vector<std::string> rows;
  std::error_code ec;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("traffic-", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0)
      files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    try {
      SQLite::Database db(f, SQLite::OPEN_READONLY, 5000);
      SQLite::Statement q(db, "SELECT action,src_ip,src_port,dst_ip,dst_port,proto,reason,ts_utc FROM traffic ORDER BY id");
      while (q.executeStep()) {
        std::ostringstream s;
        s << q.getColumn(0).getString() << " " << q.getColumn(1).getString() << " " << q.getColumn(2).getInt64() << " "
          << q.getColumn(3).getString() << " " << q.getColumn(4).getInt64() << " " << q.getColumn(5).getString() << " "
          << q.getColumn(6).getString();
        rows.push_back(s.str());
      }
    } catch (const std::exception&) {
      // not created yet
    }
  }
  return rows;
}

std::vector<std::string> WaitForRows(const std::string& dir, size_t n, std::chrono::seconds limit = 30s) {
  std::vector<std::string> rows;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    rows = TrafficRows(dir);
    if (rows.size() >= n) break;
    std::this_thread::sleep_for(50ms);
  }
  return rows;
}

std::string ReadText(const std::string& path) { return fs::ReadFile(path).value_or(""); }

class NflogNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsPair::Unavailable(); !why.empty()) BRX_SKIP(kPrerequisite) << "namespace test skipped: " << why;
    ns_ = std::make_unique<NetnsPair>();
    auto r = ns_->Run(NetnsPair::In(ns_->A(), {"nft", "-f", "-"}, kRuleset));
    ASSERT_TRUE(r.Ok()) << r.err;
  }

  // Starts the ingestion helper in namespace A; waits until it has bound group 100 there.
  // retryCapMs > 0 caps the netlink retry back-off.
  std::unique_ptr<Background> StartIngest(const std::string& name, int retryCapMs = 0) {
    const std::string dir = tmp_.File(name), fallback = tmp_.File(name + ".fallback"), log = tmp_.File(name + ".log");
    std::ofstream(fallback).flush();
    std::vector<std::string> argv = {NFLOG_HELPER, "ingest", dir, fallback, log};
    if (retryCapMs > 0) argv.push_back(std::to_string(retryCapMs));
    return std::make_unique<Background>(NetnsPair::In(ns_->A(), argv));
  }

  // Waits until the helper's log file has something in it; returns what it says.
  std::string WaitLogged(const std::string& name) {
    std::string said;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      said = ReadText(tmp_.File(name + ".log"));
      if (!said.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    return said;
  }

  bool WaitBound() {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      auto r = ns_->Run(NetnsPair::In(ns_->A(), {"cat", "/proc/net/netfilter/nfnetlink_log"}));
      std::istringstream in(r.out);
      std::string group;
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream(line) >> group;
        if (group == "100") return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  exec::Result Send(const char* dst, const char* proto, int sport, int dport, int count) {
    return ns_->Run(NetnsPair::In(ns_->B(), {NFLOG_HELPER, "send", dst, proto, std::to_string(sport),
                                             std::to_string(dport), std::to_string(count)}));
  }

  brx::testing::TempDir tmp_;
  std::unique_ptr<NetnsPair> ns_;
};

TEST_F(NflogNetns, LoggedPacketsReachTheTrafficLog) {
  auto ingest = StartIngest("logs");
  ASSERT_TRUE(WaitBound()) << "the reader never bound group 100: " << ReadText(tmp_.File("logs.log"));

  ASSERT_TRUE(Send(NetnsPair::kAddrA, "udp", 40001, 5001, 3).Ok());
  ASSERT_TRUE(Send(NetnsPair::kAddrA, "tcp", 40002, 5002, 1).Ok());
  ASSERT_TRUE(Send(NetnsPair::kAddr6A, "udp", 40003, 5003, 2).Ok());
  ASSERT_TRUE(Send(NetnsPair::kAddrA, "udp", 40004, 6000, 2).Ok());  // not logged by any rule
  // A last logged packet marks the end: rows arrive in kernel order, so anything extra
  // would stand before it.
  ASSERT_TRUE(Send(NetnsPair::kAddrA, "udp", 40009, 5001, 1).Ok());

  auto rows = WaitForRows(tmp_.File("logs"), 7);
  const std::string geo = "DROP 10.203.0.2 40001 10.203.0.1 5001 UDP brx-DROP geoip";
  EXPECT_EQ(rows, (std::vector<std::string>{
                      geo, geo, geo,
                      "DNAT 10.203.0.2 40002 10.203.0.1 5002 TCP brx-DNAT published",
                      "auto-block fd00:203::2 40003 fd00:203::1 5003 UDP brx-AUTO-BLOCK syn-flood",
                      "auto-block fd00:203::2 40003 fd00:203::1 5003 UDP brx-AUTO-BLOCK syn-flood",
                      "DROP 10.203.0.2 40009 10.203.0.1 5001 UDP brx-DROP geoip",
                  }))
      << ReadText(tmp_.File("logs.log"));
  EXPECT_EQ(ReadText(tmp_.File("logs.log")), "") << "no degrade line while netlink works";
}

TEST_F(NflogNetns, SecondBinderFallsBackToTheLineFile) {
  auto first = StartIngest("first");
  ASSERT_TRUE(WaitBound());
  auto second = StartIngest("second");

  const std::string said = WaitLogged("second");
  EXPECT_EQ(said.rfind("[logs] NFLOG netlink unavailable, using line source: nflog: group bind: ", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  // The follower starts at the file's end once it has opened it: keep writing until a row lands.
  const std::string line =
      "Mar  1 07:05:09 fw kernel: brx-DROP geoip: IN=wan0 OUT= SRC=203.0.113.7 DST=198.51.100.2 LEN=60 PROTO=TCP "
      "SPT=1234 DPT=22\n";
  std::vector<std::string> rows;
  for (auto until = std::chrono::steady_clock::now() + 30s; rows.empty() && std::chrono::steady_clock::now() < until;) {
    std::ofstream(tmp_.File("second.fallback"), std::ios::app) << line;
    rows = WaitForRows(tmp_.File("second"), 1, 1s);
  }
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], "DROP 203.0.113.7 1234 198.51.100.2 22 TCP brx-DROP geoip:");

  // The first reader still owns the group and keeps logging.
  ASSERT_TRUE(Send(NetnsPair::kAddrA, "udp", 40001, 5001, 1).Ok());
  EXPECT_EQ(WaitForRows(tmp_.File("first"), 1).size(), 1u);
}

TEST_F(NflogNetns, AReaderThatLostTheGroupTakesItOnceItIsFree) {
  auto first = StartIngest("first");
  ASSERT_TRUE(WaitBound());
  auto second = StartIngest("second", /*retryCapMs=*/200);
  const std::string said = WaitLogged("second");
  ASSERT_EQ(said.rfind("[logs] NFLOG netlink unavailable, using line source: ", 0), 0u) << said;

  first.reset();  // its socket goes with it and the group is free again
  // The second reader retries netlink: keep sending until one of its rows lands.
  std::vector<std::string> rows;
  for (auto until = std::chrono::steady_clock::now() + 60s; rows.empty() && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(Send(NetnsPair::kAddrA, "udp", 40001, 5001, 1).Ok());
    rows = WaitForRows(tmp_.File("second"), 1, 1s);
  }
  ASSERT_FALSE(rows.empty()) << "netlink was never tried again: " << ReadText(tmp_.File("second.log"));
  EXPECT_EQ(rows[0], "DROP 10.203.0.2 40001 10.203.0.1 5001 UDP brx-DROP geoip");
  EXPECT_EQ(ReadText(tmp_.File("second.log")), said) << "one degrade line for the one outage";
}

}  // namespace
}  // namespace brx::logstore
