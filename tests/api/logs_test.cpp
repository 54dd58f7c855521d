// The log routes over HTTP, on day files the log store wrote itself: the recent view,
// search, CSV export and the logs-storage settings with a real relocation.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/fixture.h"
#include "api/logs_area.h"
#include "common/timefmt.h"
#include "daemon/adapters.h"
#include "logstore/source.h"
#include "logstore/store.h"
#include "support/log_store.h"

using namespace std::chrono_literals;

namespace brx::api::testing {
namespace {

namespace stdfs = std::filesystem;
using logstore::DNSRow;
using logstore::TrafficRow;

// The text must parse: the parsed result is dereferenced without a check, so only well-formed
// literal times belong here.
SysTime At(const char* t) { return *ParseRFC3339(t); }

// Each test starts signed in as admin; the log store is wired only when a test calls WireLogs, so
// tests that skip it see the routes as they stand with no store.
struct LogsApiTest : ApiFixture {
  std::string cookie;
  std::unique_ptr<logstore::Store> logs;

  // ApiFixture::SetUp runs first because the directories under tmp are used right after it.
  void SetUp() override {
    ApiFixture::SetUp();
    // Exports go to the system's temporary directory: ours, so a leftover shows.
    ::setenv("TMPDIR", tmp.File("tmp").c_str(), 1);
    // Created up front so the is_empty checks later find an existing, empty directory unless an
    // export left a file in it.
    stdfs::create_directories(tmp.File("tmp"));
    // The user must exist before the server starts serving, and the cookie can only be had once it
    // serves.
    AddUser("admin", "pw");
    Serve();
    cookie = SignIn("admin", "pw");
  }
  // TMPDIR is cleared so later tests in the same process do not inherit a path inside this test's
  // directory.
  void TearDown() override {
    ApiFixture::TearDown();
    ::unsetenv("TMPDIR");
  }
  // The log store, wired as the daemon wires it.
  void WireLogs() {
    logstore::Options o;
    // A zero floor keeps free space on the test disk from refusing writes.
    o.MinFreeBytes = 0;
    // Relocation into either protected path is refused; the data-directory case in
    // StorageRefusalsLeaveTheLogsWhereTheyAre depends on it.
    o.Protected = {tmp.File("data"), tmp.path()};
    logs = logstore::Store::Open(tmp.File("logs"), o);
    // Setting the hook alone is not enough: Rewire rebuilds the routes so the running server
    // reaches this store.
    hooks.Logs = daemon::LogRoutes(*logs, *st);
    Rewire();
  }
  HttpReply Get(const std::string& target) { return As(cookie, "GET", target); }
  // Every PUT goes to the logs-storage settings route, so callers pass only the JSON body.
  HttpReply Put(const std::string& body) { return As(cookie, "PUT", "/api/settings/logs-storage", body); }
  Json Body(const HttpReply& r) { return ParseJSON(r.body); }
};

// Every row is a TCP DROP from port 40000 to port 22; only the time, the two addresses and the
// reason vary.
TrafficRow Pkt(SysTime t, std::string src, std::string dst, std::string reason = "brx-DROP geoip") {
  return TrafficRow{t, "DROP", std::move(src), 40000, std::move(dst), 22, "TCP", std::move(reason)};
}

// With no store wired, recent and export refuse with 503, while search answers with an empty list.
// Every body ends in a newline.
TEST_F(LogsApiTest, WithoutTheLogStoreEachRouteAnswersItsWay) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/api/logs/recent", 503, R"({"error":"log store unavailable"})"},
      {"/api/logs/search?ip=192.0.2.7", 200, "[]"},
      {"/api/logs/export", 503, R"({"error":"log source not wired"})"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.target;
  }
  // The settings read still succeeds, reporting no path, -1 days remaining and no relocation.
  auto g = Get("/api/settings/logs-storage");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(Body(g)["path"], "");
  EXPECT_EQ(Body(g)["days_remaining"], -1);
  EXPECT_EQ(Body(g)["relocatable"], false);
  EXPECT_EQ(Body(g)["retain_days"], 365);  // the audit row's seed is the largest
  // A malformed body is refused with 400 before the store is looked for; only a well-formed one
  // reaches the 503.
  EXPECT_EQ(Put("{").status, 400);
  auto p = Put(R"({"path":"/x"})");
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(Body(p)["error"], "log store not available");
}

TEST_F(LogsApiTest, RecentPagesTodaysRowsNewestFirst) {
  WireLogs();
  // The base is an hour back and whole seconds, so all 150 rows fall before now at exact
  // timestamps that formatTS can reproduce.
  const SysTime base = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
  for (int i = 0; i < 150; ++i)
    logs->WriteTraffic(Pkt(base + std::chrono::seconds(i), "192.0.2." + std::to_string(i), "198.51.100.1"));
  // The rows come newest first: position 0 is i=149, so offset 100 starts at i=49 and runs down to
  // i=0, which is the 50 rows left of 150.
  auto r = Get("/api/logs/recent?limit=100&offset=100");
  ASSERT_EQ(r.status, 200) << r.body;
  Json b = Body(r);
  EXPECT_EQ(b["stream"], "traffic");
  EXPECT_EQ(b["offset"], 100);
  EXPECT_EQ(b["count"], 50);
  ASSERT_EQ(b["rows"].size(), 50u);
  Json first = Json::object();
  first["ts_utc"] = logstore::formatTS(base + 49s);
  first["action"] = "DROP";
  first["src_ip"] = "192.0.2.49";
  first["src_port"] = 40000;
  first["dst_ip"] = "198.51.100.1";
  first["dst_port"] = 22;
  first["proto"] = "TCP";
  first["reason"] = "brx-DROP geoip";
  EXPECT_EQ(b["rows"][0], first);
  EXPECT_EQ(b["rows"][49]["src_ip"], "192.0.2.0");
  // Member order on the wire.
  EXPECT_EQ(r.body.substr(0, 20), R"({"stream":"traffic",)");

  logs->WriteDNS(DNSRow{base, "192.168.1.5", "ads.Example.com", "A", "blocked", "||example.com^"});
  logs->WriteDNS(DNSRow{base + 1s, "192.168.1.6", "ok.org", "AAAA", "allowed", ""});
  // Only the first row holds "example" in another case. The limit "abc" does not stop the request,
  // and the offset is echoed as given.
  auto d = Body(Get("/api/logs/recent?stream=dns&q=EXAMPLE&limit=abc&offset=-3"));
  EXPECT_EQ(d["offset"], -3);  // as read; the store counts it 0
  ASSERT_EQ(d["count"], 1);
  EXPECT_EQ(d["rows"][0]["qname"], "ads.Example.com");
  // DNS rows carry six members, against eight for traffic.
  EXPECT_EQ(d["rows"][0].size(), 6u);
}

TEST_F(LogsApiTest, SearchByAddressTextAndWindow) {
  WireLogs();
  logs->WriteTraffic(Pkt(At("2026-03-01T00:00:00Z"), "192.0.2.7", "198.51.100.2"));
  logs->WriteTraffic(Pkt(At("2026-03-01T10:00:00Z"), "203.0.113.9", "192.0.2.7"));
  logs->WriteTraffic(Pkt(At("2026-03-01T11:00:00Z"), "192.0.2.70", "192.0.2.7"));  // both sides
  logs->WriteTraffic(Pkt(At("2026-03-02T09:00:00Z"), "192.0.2.70", "198.51.100.2"));
  auto ts = [](const Json& b) {
    std::vector<std::string> out;
    for (const auto& r : b["rows"]) out.push_back(r["ts_utc"].get<std::string>().substr(0, 19));
    return out;
  };
  auto exact = Body(Get("/api/logs/search?ip=192.0.2.7&from=2026-03-01&to=2026-03-03"));
  EXPECT_EQ(ts(exact), (std::vector<std::string>{"2026-03-01T11:00:00", "2026-03-01T10:00:00", "2026-03-01T00:00:00"}));
  EXPECT_EQ(exact["count"], 3);
  EXPECT_EQ(exact["limit"], 500);
  // The text q matches all four rows as a substring, and the ip parameter is not applied. A limit
  // of 9000 is capped to 5000.
  auto text = Body(Get("/api/logs/search?q=192.0.2&ip=ignored&from=2026-03-01T00:00:00&to=2026-03-03&limit=9000"));
  EXPECT_EQ(text["count"], 4);
  EXPECT_EQ(text["limit"], 5000);
  // Both ends the same bare date: that midnight only.
  EXPECT_EQ(ts(Body(Get("/api/logs/search?from=2026-03-01&to=2026-03-01"))),
            (std::vector<std::string>{"2026-03-01T00:00:00"}));
  // %2B encodes '+' in the URL. The window 00:00+05:00 to 14:00+05:00 is 03-01T19:00Z to
  // 03-02T09:00Z, so it holds only the 09:00Z row, which shows that the upper end is inclusive.
  EXPECT_EQ(ts(Body(Get("/api/logs/search?from=2026-03-02T00:00:00%2B05:00&to=2026-03-02T14:00:00%2B05:00&limit=1"))),
            (std::vector<std::string>{"2026-03-02T09:00:00"}));
}

TEST_F(LogsApiTest, ExportIsTheCsvFileWithFormulasNeutralised) {
  WireLogs();
  logs->WriteDNS(DNSRow{At("2026-03-01T08:00:00Z"), "2001:db8::1", "=cmd|' /C calc'!A0", "A", "blocked", "a,\"b\""});
  logs->WriteDNS(DNSRow{At("2026-03-01T08:00:01Z"), "2001:db8::1", "@sum.example", "TXT", "allowed", " lead"});
  logs->WriteDNS(DNSRow{At("2026-03-01T08:00:02Z"), "2001:db8::2", "other.example", "A", "allowed", "-1+1"});
  // The ip filter drops the third row, whose client is 2001:db8::2.
  auto r = Get("/api/logs/export?stream=dns&ip=2001:db8::1&from=2026-03-01&to=2026-03-02");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  // The filename carries the address with each colon turned into an underscore: 2001:db8::1
  // becomes 2001_db8__1.
  EXPECT_EQ(r.Header("Content-Disposition"), R"(attachment; filename="corvane-dns-log-2001_db8__1.csv")");
  // The rows are newest first. Cells starting with = or @ get a leading quote mark. A cell holding
  // a comma, a quote or a leading space is put in double quotes, with inner quotes doubled.
  const std::string csv =
      "ts_utc,client_ip,qname,qtype,verdict,category\n"
      "2026-03-01T08:00:01.000000Z,2001:db8::1,'@sum.example,TXT,allowed,\" lead\"\n"
      "2026-03-01T08:00:00.000000Z,2001:db8::1,'=cmd|' /C calc'!A0,A,blocked,\"a,\"\"b\"\"\"\n";
  EXPECT_EQ(r.body, csv);
  EXPECT_FALSE(r.Header("Last-Modified").empty());
  EXPECT_TRUE(stdfs::is_empty(tmp.File("tmp"))) << "the temporary export stays behind";

  // bytes=0-5 is inclusive, so it yields the six bytes "ts_utc", and Content-Range gives the full
  // CSV length as the total.
  auto part = Do("GET", "/api/logs/export?stream=dns&ip=2001:db8::1&from=2026-03-01&to=2026-03-02",
                 "", {{"Cookie", cookie}, {"Range", "bytes=0-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ts_utc");
  EXPECT_EQ(part.Header("Content-Range"), fmt::format("bytes 0-5/{}", csv.size()));
  // A start past the end of the text is answered with 416.
  auto past = Do("GET", "/api/logs/export?stream=dns&ip=2001:db8::1&from=2026-03-01&to=2026-03-02", "",
                 {{"Cookie", cookie}, {"Range", "bytes=99999-"}});
  EXPECT_EQ(past.status, 416);

  // A range without rows: the header line only; the plain traffic name.
  auto empty = Get("/api/logs/export?from=2026-03-02&to=2026-03-01");
  // With no stream given, the export is traffic. Without an address, the filename has no suffix.
  EXPECT_EQ(empty.body, "ts_utc,action,src_ip,src_port,dst_ip,dst_port,proto,reason\n");
  EXPECT_EQ(empty.Header("Content-Disposition"), R"(attachment; filename="corvane-traffic-log.csv")");
}

// Replies longer than one piece go out chunked as they are read, and carry the very bytes
// the store writes whole: across the parts of a day (ties between them included), across
// days, and through the address union whose row with both sides the address comes once.
TEST_F(LogsApiTest, LongRepliesStreamTheBytesTheStoreWritesWhole) {
  WireLogs();
  const char* addr = "192.0.2.7";
  // i%4 cycles the address through source, destination, both sides and neither. The other address
  // counts up, so i=251 gives 10.0.1.1.
  auto rows = [&](SysTime base, int n, std::chrono::seconds step) {
    std::vector<TrafficRow> out;
    for (int i = 0; i < n; ++i) {
      const std::string other = fmt::format("10.0.{}.{}", i / 250, i % 250);
      switch (i % 4) {  // the address as source, destination, both, neither
        case 0: out.push_back(Pkt(base + i * step, addr, other)); break;
        case 1: out.push_back(Pkt(base + i * step, other, addr)); break;
        case 2: out.push_back(Pkt(base + i * step, addr, addr)); break;
        default: out.push_back(Pkt(base + i * step, other, "198.51.100.2"));
      }
    }
    return out;
  };
  // Day 1 gets 2000 rows over about 5.5 hours and day 2 gets 1000 rows, each set 10s apart.
  logs->WriteTrafficBatch(rows(At("2026-03-01T00:00:00Z"), 2000, 10s));
  logs->WriteTrafficBatch(rows(At("2026-03-02T00:00:00Z"), 1000, 10s));
  // Part 1 of the first day, every other row at the same time as one in part 0.
  {
    // The scratch store writes its own day-1 file, 20s apart, so each of its rows shares a time
    // with every other row of part 0. It goes out of scope before its file is moved into part 1.
    auto w = logstore::Store::Open(tmp.File("scratch"), brx::testing::LogStoreWithoutDiskFloor());
    w->WriteTrafficBatch(rows(At("2026-03-01T00:00:00Z"), 1000, 20s));
  }
  stdfs::rename(tmp.File("scratch/traffic-2026-03-01.db"), logs->filePath(logstore::kTraffic, "2026-03-01", 1));
  const SysTime from = At("2026-03-01T00:00:00Z"), to = At("2026-03-03T00:00:00Z");
  const std::string window = "from=2026-03-01&to=2026-03-03";

  // For the address, 3 of every 4 rows match: 1500 + 750 + 750 = 3000 of 4000 rows. The case with
  // both sides must count once. Both totals stay below the 5000 limit.
  for (const std::string filter : {"", addr}) {
    std::string rowsText;
    // The store's own result is the reference: the route must reproduce it byte for byte, count
    // and limit included.
    const int64_t n = logs->SearchJSON(logstore::kTraffic, filter, from, to, 5000, rowsText);
    ASSERT_GT(n, 2000) << filter;
    auto r = Get("/api/logs/search?" + window + "&limit=5000&ip=" + filter);
    ASSERT_EQ(r.status, 200) << filter;
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked") << filter;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"rows\":" + rowsText + fmt::format(",\"count\":{},\"limit\":5000}}\n", n)) << filter;

    std::string csv;
    logs->ExportCSV(logstore::kTraffic, filter, from, to, csv);
    auto e = Get("/api/logs/export?" + window + "&ip=" + filter);
    ASSERT_EQ(e.status, 200) << filter;
    EXPECT_EQ(e.Header("Transfer-Encoding"), "chunked") << filter;
    EXPECT_FALSE(e.Header("Last-Modified").empty());
    EXPECT_EQ(e.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(e.body, csv) << filter;
    // A range is cut from the whole text, with its length.
    auto whole = Do("GET", "/api/logs/export?" + window + "&ip=" + filter, "", {{"Cookie", cookie}, {"Range", "bytes=0-"}});
    EXPECT_EQ(whole.status, 206);
    EXPECT_EQ(whole.Header("Content-Range"), fmt::format("bytes 0-{}/{}", csv.size() - 1, csv.size()));
    EXPECT_EQ(whole.body, csv) << filter;
  }
  // A reply that fits one piece keeps its length.
  auto small = Get("/api/logs/search?" + window + "&limit=3");
  EXPECT_EQ(small.Header("Transfer-Encoding"), "");
  EXPECT_EQ(small.Header("Content-Length"), std::to_string(small.body.size()));

  // A file that cannot be read: met in the first piece the reply is the error; met after
  // pieces went out the connection is cut, so the part never passes for the whole.
  std::ofstream(logs->filePath(logstore::kTraffic, "2026-03-01", 2)) << "not a database";
  // Since the window is day 1 only, the bad part is met before any piece goes out, and the reply
  // is a JSON error with status 500.
  auto first = Get("/api/logs/export?from=2026-03-01&to=2026-03-01");
  EXPECT_EQ(first.status, 500);
  EXPECT_NE(Body(first)["error"].get<std::string>().find("logstore: query "), std::string::npos) << first.body;
  EXPECT_THROW(Get("/api/logs/export?" + window), std::exception);
  EXPECT_THROW(Get("/api/logs/search?" + window + "&limit=5000"), std::exception);
}

TEST_F(LogsApiTest, UnknownStreamsAreRefusedBeforeAnyFileIsNamed) {
  WireLogs();
  logs->WriteTraffic(Pkt(std::chrono::system_clock::now(), "192.0.2.1", "192.0.2.2"));
  // A file beside the log directory that a glob or a path built from the name would reach.
  stdfs::create_directories(tmp.File("x"));
  // The set holds an encoded path escape, globs, a name that is not a log stream and an encoded
  // NUL. Each is tried on all three routes.
  for (const char* stream : {"..%2Fx", "*", "traffic*", "audit", "traffic%00"}) {
    for (const char* route : {"recent", "search", "export"}) {
      auto r = Get(fmt::format("/api/logs/{}?stream={}&from=2026-01-01&to=2030-01-01", route, stream));
      EXPECT_EQ(r.status, 400) << route << " " << stream << " " << r.body;
      EXPECT_TRUE(Body(r)["error"].get<std::string>().starts_with("logstore: unknown stream \"")) << r.body;
    }
  }
  // Neither directory got a file, so no name built from the stream reached the disk, and no export
  // was started.
  EXPECT_TRUE(stdfs::is_empty(tmp.File("x")));
  EXPECT_TRUE(stdfs::is_empty(tmp.File("tmp")));
}

TEST_F(LogsApiTest, StorageRefusalsLeaveTheLogsWhereTheyAre) {
  WireLogs();
  logs->WriteTraffic(Pkt(std::chrono::system_clock::now(), "192.0.2.1", "192.0.2.2"));
  // The directory is not empty: it holds a file that relocation must refuse to mix with.
  stdfs::create_directories(tmp.File("busy"));
  { std::ofstream(tmp.File("busy/notes.txt")) << "mine"; }
  struct Case {
    std::string body;
    int status;
    std::string error;  // prefix
  } cases[] = {
      {R"({"path":"logs"})", 400, "path must be absolute (e.g. /mnt/logs)"},
      {R"({"path":"  "})", 400, "path must be absolute (e.g. /mnt/logs)"},
      {R"({"path":7})", 400, "bad request"},
      {R"({"path":")" + tmp.File("logs") + R"(//"})", 422, "logs are already stored there"},
      {R"({"path":")" + tmp.File("logs/../logs/.") + R"("})", 422, "logs are already stored there"},
      {R"({"path":"/sys/brx-logs"})", 422, "relocate failed: logstore: relocate: /sys/brx-logs is a system directory"},
      {R"({"path":"/"})", 422, "relocate failed: "},
      {R"({"path":")" + tmp.File("busy") + R"("})", 422, "relocate failed: "},
      {R"({"path":")" + tmp.File("data") + R"("})", 422, "relocate failed: "},
  };
  for (const auto& c : cases) {
    auto r = Put(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_TRUE(Body(r)["error"].get<std::string>().starts_with(c.error)) << c.body << " " << r.body;
  }
  // After every refusal, the store still uses its old directory and no setting was recorded. No
  // write-probe file is left in busy, and the logs still read.
  EXPECT_EQ(logs->BaseDir(), tmp.File("logs"));
  EXPECT_EQ(st->GetMeta("logs_dir"), std::nullopt);
  EXPECT_FALSE(stdfs::exists(tmp.File("busy/.brx-write-test")));
  EXPECT_EQ(Body(Get("/api/logs/recent"))["count"], 1);
}

TEST_F(LogsApiTest, RelocationMovesTheFilesAndTheRoutesFollow) {
  WireLogs();
  const SysTime now = std::chrono::system_clock::now();
  logs->WriteTraffic(Pkt(now - 48h, "192.0.2.1", "192.0.2.2"));
  logs->WriteTraffic(Pkt(now, "192.0.2.3", "192.0.2.4"));
  logs->WriteDNS(DNSRow{now, "192.168.1.5", "a.example", "A", "allowed", ""});
  const std::string target = tmp.File("disk2/logs");
  // The trailing slash is sent on purpose: the reply returns the path without it.
  auto r = Put(R"({"path":")" + target + R"(/"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json b = Body(r);
  EXPECT_EQ(b["path"], target);
  // There are at least three files: traffic on two days 48h apart, plus DNS for today.
  const auto moved = std::distance(stdfs::directory_iterator(target), stdfs::directory_iterator());
  EXPECT_GE(moved, 3);
  EXPECT_EQ(b["files_moved"], int64_t(moved));
  EXPECT_EQ(b["relocatable"], true);
  EXPECT_GT(b["usage_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(b["usage_human"], LogsArea::humanBytes(b["usage_bytes"].get<int64_t>()));
  EXPECT_TRUE(stdfs::is_empty(tmp.File("logs")));
  EXPECT_EQ(st->GetMeta("logs_dir"), target);
  auto audit = st->DB().QueryRow("SELECT username,detail FROM audit_log WHERE action='settings.logs_relocate'");
  ASSERT_TRUE(audit);
  EXPECT_EQ(store::AsText((*audit)[0]), "admin");
  Json detail = ParseJSON(store::AsText((*audit)[1]));
  EXPECT_EQ(detail["path"], target);
  EXPECT_EQ(detail["files_moved"], int64_t(moved));
  struct stat a {}, root {};
  ASSERT_EQ(::stat(target.c_str(), &a), 0);
  ASSERT_EQ(::stat("/", &root), 0);
  // A separate mount is judged by comparing the device ids of the target and of /, and both the
  // audit detail and the reply must agree with it.
  EXPECT_EQ(detail["separate_mount"], a.st_dev != root.st_dev);
  EXPECT_EQ(b["is_separate_mount"], a.st_dev != root.st_dev);

  // Only today's two traffic rows count, since the row from 48h back is on another day. A write
  // after the move lands where the routes now read.
  EXPECT_EQ(Body(Get("/api/logs/recent"))["count"], 2);
  logs->WriteTraffic(Pkt(now, "192.0.2.5", "192.0.2.6"));
  EXPECT_EQ(Body(Get("/api/logs/recent"))["count"], 3);
  auto g = Body(Get("/api/settings/logs-storage"));
  EXPECT_EQ(g["path"], target);
  EXPECT_GT(g["free_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(g["bytes_per_day"], logs->BytesPerDay());
}

TEST(HumanBytes, Steps) {
  // Units step by 1024, and bytes below 1024 print as whole numbers. 1536 is 1.5 KB, and
  // 10737418240 is 10*2^30, so 10.0 GB.
  EXPECT_EQ(LogsArea::humanBytes(0), "0 B");
  EXPECT_EQ(LogsArea::humanBytes(1023), "1023 B");
  EXPECT_EQ(LogsArea::humanBytes(1536), "1.5 KB");
  EXPECT_EQ(LogsArea::humanBytes(10737418240), "10.0 GB");
  // 5<<50 is 5*1024 TB; TB is the largest unit, so it prints as 5120.0 TB.
  EXPECT_EQ(LogsArea::humanBytes(int64_t(5) << 50), "5120.0 TB");
}

}  // namespace
}  // namespace brx::api::testing
