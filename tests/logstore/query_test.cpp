// Search, the recent view and CSV export over day files written by the store itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_store.h"
#include "common/error.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "logstore/source.h"
#include "logstore/store.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace brx::logstore {
namespace {

// Parses an RFC 3339 literal into the fixed instants the tests write and query.
SysTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Every row gets source port 1234, destination port 22 and protocol TCP. The default action and
// reason contain "DROP" and "geoip", which the text-filter cases below count on.
TrafficRow Pkt(SysTime t, std::string src, std::string dst, std::string action = "DROP", std::string reason = "brx-DROP geoip") {
  return TrafficRow{t, std::move(action), std::move(src), 1234, std::move(dst), 22, "TCP", std::move(reason)};
}

// Binary mode keeps the CSV's \r and \n bytes exactly as written, so the export comparison sees
// them unchanged.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The ts_utc and one more column of each row, for compact comparisons.
std::vector<std::string> Col(const std::vector<Row>& rows, size_t i) {
  std::vector<std::string> out;
  // Column 0 holds text such as "2026-03-01T10:00:01.000000Z". substr(11, 8) keeps "10:00:01",
  // which is joined by a space to the text of column i. For traffic, column 2 is src_ip; for DNS,
  // column 1 is client_ip and column 2 is qname.
  for (const auto& r : rows) out.push_back(AsStr(r[0]).substr(11, 8) + " " + AsStr(r[i]));
  return out;
}

// Every test here shares one store over tmp/logs, opened with the options returned by
// LogStoreWithoutDiskFloor.
struct QueryTest : ::testing::Test {
  brx::testing::TempDir tmp;
  std::string dir = tmp.File("logs");
  std::unique_ptr<Store> s = Store::Open(dir, brx::testing::LogStoreWithoutDiskFloor());

  // Writes rows through a store of their own and files the result as part `part` of the
  // day, so the parts hold exactly the rows a test wants.
  void Part(int part, const std::vector<TrafficRow>& rows) {
    // The scratch directory is reused by each call, so it is removed at the end of the call.
    const std::string scratch = tmp.File("scratch");
    {
      // The inner block ends w before the rename, so its writer has closed the day file before the
      // file is moved.
      auto w = Store::Open(scratch, brx::testing::LogStoreWithoutDiskFloor());
      for (const auto& r : rows) w->WriteTraffic(r);
    }
    // The day comes from the first row, so rows must not be empty and should all fall on that same
    // UTC day.
    const std::string day = dayOf(rows.front().TsUTC);
    // filePath gives part 0 the plain day file name and part n the name with .partN, so Part(0,
    // ...) replaces the day file the main store would use.
    std::filesystem::rename(scratch + "/traffic-" + day + ".db", s->filePath(kTraffic, day, part));
    std::filesystem::remove_all(scratch);
  }
};

TEST_F(QueryTest, SearchByExactAddressIsSourceOrDestinationEachRowOnce) {
  s->WriteTraffic(Pkt(At("2026-03-01T10:00:01Z"), "192.0.2.7", "198.51.100.2"));
  s->WriteTraffic(Pkt(At("2026-03-01T10:00:02Z"), "203.0.113.9", "192.0.2.7"));
  s->WriteTraffic(Pkt(At("2026-03-01T10:00:03Z"), "192.0.2.7", "192.0.2.7"));  // both sides
  s->WriteTraffic(Pkt(At("2026-03-01T10:00:04Z"), "192.0.2.70", "198.51.100.2"));
  s->WriteTraffic(Pkt(At("2026-03-02T09:00:00Z"), "198.51.100.2", "192.0.2.7"));
  auto from = At("2026-03-01T00:00:00Z"), to = At("2026-03-03T00:00:00Z");

  // Results run newest first, so the row from 2026-03-02 leads. Column 2 is the source, which is
  // why the rows matched by destination show the other address.
  EXPECT_EQ(Col(s->Search(kTraffic, "192.0.2.7", from, to, 100), 2),
            (std::vector<std::string>{"09:00:00 198.51.100.2", "10:00:03 192.0.2.7", "10:00:02 203.0.113.9",
                                      "10:00:01 192.0.2.7"}));
  // Not an address: a text filter, which also finds .70.
  EXPECT_EQ(s->Search(kTraffic, "192.0.2", from, to, 100).size(), 5u);
  // All five rows contain the text "192.0.2"; a limit of 2 cuts them to two.
  EXPECT_EQ(s->Search(kTraffic, "192.0.2", from, to, 2).size(), 2u);
  // The limit cuts the merged rows, newest first.
  EXPECT_EQ(Col(s->Search(kTraffic, "192.0.2.7", from, to, 2), 2),
            (std::vector<std::string>{"09:00:00 198.51.100.2", "10:00:03 192.0.2.7"}));
  // LIKE ignores ASCII case on the text columns.
  EXPECT_EQ(s->Search(kTraffic, "GEOIP", from, to, 100).size(), 5u);
}

// The search written row by row is the same text as the rows marshalled as documents,
// for texts that need escaping (quotes, markup, control bytes, invalid UTF-8, non-ASCII)
// and across parts of a day.
TEST_F(QueryTest, SearchJSONIsTheMarshalledRowsByteForByte) {
  // Reasons hold quotes, markup and a backslash; then tab, newline and a control byte; then
  // invalid UTF-8, a two-byte character and U+2028. These are the cases where hand-written JSON
  // and marshalled JSON could differ.
  s->WriteTraffic(Pkt(At("2026-03-01T10:00:01Z"), "192.0.2.7", "198.51.100.2", "DROP", "say \"<hi>\" & \\ bye"));
  s->WriteTraffic(Pkt(At("2026-03-01T10:00:02Z"), "192.0.2.8", "198.51.100.2", "ACCEPT", "tab\there\nnl \x01"));
  s->WriteTraffic(Pkt(At("2026-03-01T10:00:03Z"), "192.0.2.9", "198.51.100.2", "DROP", "bad \xff\xfe utf8, caf\xc3\xa9 \u2028"));
  // A second file for the same day, with an empty reason, so both the merge of parts and an empty
  // string pass through the JSON writer.
  Part(1, {Pkt(At("2026-03-01T10:00:02Z"), "2001:db8::1", "192.0.2.7", "DROP", "")});
  auto from = At("2026-03-01T00:00:00Z"), to = At("2026-03-02T00:00:00Z");
  // Filters cover no filter, an exact address, a text match and no match at all, which must give
  // the same empty array. The limits 1 and 2 cut into the matches.
  for (const char* filter : {"", "192.0.2.7", "drop", "no such thing"}) {
    for (int64_t limit : {1, 2, 100}) {
      std::string text;
      const int64_t n = s->SearchJSON(kTraffic, filter, from, to, limit, text);
      const auto rows = s->Search(kTraffic, filter, from, to, limit);
      EXPECT_EQ(n, int64_t(rows.size())) << filter << " " << limit;
      EXPECT_EQ(text, MarshalJSON(RowsJSON(kTraffic, rows))) << filter << " " << limit;
    }
  }
}

// A search read a piece at a time writes the same text as read at once, whatever the piece
// size: the merge of the parts and the address union's duplicate check carry over between
// calls, and the limit counts across them.
TEST_F(QueryTest, ReadSearchInPiecesIsTheWholeText) {
  // In day1, every row contains 192.0.2.7. For i % 3 == 0 it is the destination, for i % 3 == 1 it
  // is both sides, and for i % 3 == 2 it is the source. In day2, only odd i name it, as the
  // destination. This spread tests the union's duplicate check.
  std::vector<TrafficRow> day1, day2;
  for (int i = 0; i < 40; ++i) {
    const std::string other = "10.0.0." + std::to_string(i);
    const char* a = "192.0.2.7";
    day1.push_back(Pkt(At("2026-03-01T10:00:00Z") + i * 1s, i % 3 ? a : other.c_str(), i % 3 == 2 ? other : a));
    day2.push_back(Pkt(At("2026-03-02T10:00:00Z") + i * 1s, other, i % 2 ? a : "198.51.100.2"));
  }
  for (const auto& r : day1) s->WriteTraffic(r);
  for (const auto& r : day2) s->WriteTraffic(r);
  // The first 20 rows of day1 are copied into part 1 with the same timestamps, so the merge sees
  // equal times in two files.
  Part(1, std::vector<TrafficRow>(day1.begin(), day1.begin() + 20));  // ties with part 0
  auto from = At("2026-03-01T00:00:00Z"), to = At("2026-03-03T00:00:00Z");
  for (const char* filter : {"", "192.0.2.7", "drop"}) {
    for (int64_t limit : {1, 7, 100}) {
      std::string json, csv;
      const int64_t n = s->SearchJSON(kTraffic, filter, from, to, limit, json);
      // ExportCSV takes no limit. The CSV reader below is given kSearchMaxRows and must write the
      // same text.
      s->ExportCSV(kTraffic, filter, from, to, csv);
      for (size_t piece : {size_t(1), size_t(300), size_t(4096)}) {
        std::string pieces, out;
        // The for loop's increment appends out after every call, including the last call that
        // returns false. No piece is lost, and out is cleared before each call so nothing is
        // appended twice.
        auto r = s->ReadSearch(kTraffic, filter, from, to, limit);
        for (bool more = true; more; pieces += out) {
          out.clear();
          more = r->AppendJSON(out, piece);
        }
        EXPECT_EQ(pieces, json) << filter << " " << limit << " " << piece;
        // Once the reader is drained, Count must match the number SearchJSON returned for the same
        // filter and limit.
        EXPECT_EQ(r->Count(), n);
        pieces.clear();
        auto e = s->ReadSearch(kTraffic, filter, from, to, kSearchMaxRows);
        for (bool more = true; more; pieces += out) {
          out.clear();
          more = e->AppendCSV(out, piece);
        }
        EXPECT_EQ(pieces, csv) << filter << " " << piece;
      }
    }
  }
}

TEST_F(QueryTest, SearchTimeWindowAndDnsFilters) {
  s->WriteDNS(DNSRow{At("2026-03-01T00:00:00Z"), "192.168.1.10", "a.example", "A", "blocked", "||ads.example^"});
  s->WriteDNS(DNSRow{At("2026-03-01T12:00:00Z"), "192.168.1.11", "b.example", "AAAA", "allowed", ""});
  s->WriteDNS(DNSRow{At("2026-03-01T23:59:59.5Z"), "2001:db8::1", "c.example", "A", "allowed", "NotFilteredNotFound"});

  // A date-only text becomes midnight UTC, 2026-03-01T00:00:00Z, as ParseTimeTest below confirms.
  auto day = ParseTime("2026-03-01", {});
  // from and to both mean that midnight: only the row stamped exactly then.
  EXPECT_EQ(Col(s->Search(kDNS, "", day, day, 100), 2), (std::vector<std::string>{"00:00:00 a.example"}));
  // A to-text at the last whole second leaves its fractions out.
  EXPECT_EQ(s->Search(kDNS, "", day, ParseTime("2026-03-01T23:59:59", {}), 100).size(), 2u);
  // An IPv6 address is an exact match on client_ip, column 1. It finds the row stamped 23:59:59.5,
  // because the window runs to the next midnight.
  EXPECT_EQ(Col(s->Search(kDNS, "2001:db8::1", day, At("2026-03-02T00:00:00Z"), 100), 1),
            (std::vector<std::string>{"23:59:59 2001:db8::1"}));
  // "ads" appears only in the first row's category "||ads.example^", so the text filter covers
  // that column too.
  EXPECT_EQ(Col(s->Search(kDNS, "ads", day, At("2026-03-02T00:00:00Z"), 100), 2),
            (std::vector<std::string>{"00:00:00 a.example"}));
  // from after to: nothing.
  EXPECT_TRUE(s->Search(kDNS, "", At("2026-03-02T00:00:00Z"), day, 100).empty());
}

// Part 0 holds 10:00 and 12:00, part 1 holds 11:00 and 13:00. Reading files one after the other
// would give 12, 10, 13, 11. Only a merge by time gives 13, 12, 11, 10.
TEST_F(QueryTest, SearchMergesPartsOfADayByTime) {
  Part(0, {Pkt(At("2026-03-01T10:00:00Z"), "10.0.0.1", "10.0.0.2"), Pkt(At("2026-03-01T12:00:00Z"), "10.0.0.3", "10.0.0.2")});
  // A late row of the same day lands in the next part though it is older.
  Part(1, {Pkt(At("2026-03-01T11:00:00Z"), "10.0.0.5", "10.0.0.2"), Pkt(At("2026-03-01T13:00:00Z"), "10.0.0.6", "10.0.0.2")});
  EXPECT_EQ(Col(s->Search(kTraffic, "", At("2026-03-01T00:00:00Z"), At("2026-03-02T00:00:00Z"), 10), 2),
            (std::vector<std::string>{"13:00:00 10.0.0.6", "12:00:00 10.0.0.3", "11:00:00 10.0.0.5",
                                      "10:00:00 10.0.0.1"}));
}

TEST_F(QueryTest, RecentPagesNewestFirstAcrossParts) {
  // Rows sit milliseconds after today's UTC midnight, so they all land in today's day files
  // whenever the test runs.
  const SysTime midnight = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // Parts 0, 1 and 11 of today with 50 rows each, part 11 the newest (and part11 sorts
  // before part2 by name: the order must come from the number).
  for (int p : {0, 1, 11}) {
    std::vector<TrafficRow> rows;
    // Part 0 gets i = 0..49, part 1 gets 50..99 and part 11 gets 100..149, so the highest-numbered
    // part holds the newest rows.
    const int base = p == 11 ? 100 : p * 50;
    for (int i = base; i < base + 50; ++i)
      rows.push_back(Pkt(midnight + std::chrono::milliseconds(i), "10.0.0." + std::to_string(i), "10.0.1.1",
                         i % 10 == 0 ? "DNAT" : "DROP"));
    Part(p, rows);
  }
  auto page = s->Recent(kTraffic, "", 100, 100);
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(AsStr(page.front()[2]), "10.0.0.49");
  EXPECT_EQ(AsStr(page.back()[2]), "10.0.0.0");
  auto first = s->Recent(kTraffic, "", 20, 0);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(AsStr(first.front()[2]), "10.0.0.149");
  // A limit of 0, -1 or 600 falls back to 100 rows, while 500 is accepted in the filter cases
  // below. 150 rows are written, so the default shows as exactly 100.
  for (int bad : {0, -1, 600}) EXPECT_EQ(s->Recent(kTraffic, "", bad, 0).size(), 100u) << bad;
  // An offset of 150 is past all 150 rows, so nothing comes back.
  EXPECT_TRUE(s->Recent(kTraffic, "", 10, 150).empty());
  // A negative offset acts as 0 and still returns a full page of 10.
  EXPECT_EQ(s->Recent(kTraffic, "", 10, -5).size(), 10u);
  // The filter matches the lower-cased text of any value.
  auto dnat = s->Recent(kTraffic, "dnat", 500, 0);
  ASSERT_EQ(dnat.size(), 15u);
  // Newest first, the DNAT rows are 140, 130, …, so index 1 is 10.0.0.130. Skipping 12 of the 15
  // leaves 3 for the next call.
  EXPECT_EQ(AsStr(dnat[1][2]), "10.0.0.130");
  EXPECT_EQ(s->Recent(kTraffic, "dnat", 5, 12).size(), 3u);
  // Integers match as their decimal text.
  EXPECT_EQ(s->Recent(kTraffic, "1234", 500, 0).size(), 150u);
}

// Five rows on each of today, yesterday and the day before. Newest first, offsets 0–4 are today,
// 5–9 are yesterday and 10–14 are the day before. Offset 7 with limit 4 therefore spans the day
// boundary: 1.2, 1.1, 1.0, 2.4.
TEST_F(QueryTest, RecentOffsetReachesIntoEarlierDays) {
  const SysTime midnight = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  for (int d = 0; d < 3; ++d)
    for (int i = 0; i < 5; ++i)
      s->WriteTraffic(Pkt(midnight - std::chrono::days(d) + std::chrono::seconds(i),
                          "10.0." + std::to_string(d) + "." + std::to_string(i), "10.0.9.9"));
  // Recent is called after Close, so reading works from the day files without the store's writers
  // open.
  s->Close();
  auto page = s->Recent(kTraffic, "", 4, 7);
  std::vector<std::string> src;
  for (const auto& r : page) src.push_back(AsStr(r[2]));
  EXPECT_EQ(src, (std::vector<std::string>{"10.0.1.2", "10.0.1.1", "10.0.1.0", "10.0.2.4"}));
  // Only offset 14, the oldest row, is left; offset 15 is past all 15 rows.
  EXPECT_EQ(s->Recent(kTraffic, "", 10, 14).size(), 1u);
  EXPECT_TRUE(s->Recent(kTraffic, "", 10, 15).empty());
}

// The expected text shows the rules. Values starting with =, +, -, @, a tab or a carriage return
// get a leading apostrophe. Values holding a comma, a quote, a leading space or a line break are
// quoted, with inner quotes doubled. " lead" is quoted but gets no apostrophe. The tab value is
// prefixed but not quoted.
TEST_F(QueryTest, ExportWritesNeutralisedCsv) {
  const auto t = At("2026-03-01T10:00:00Z");
  s->WriteTraffic(Pkt(t, "203.0.113.7", "198.51.100.2", "DROP", "=HYPERLINK(\"http://x\")"));
  s->WriteTraffic(Pkt(t + 1s, "203.0.113.7", "198.51.100.2", "DROP", "a,b"));
  s->WriteTraffic(Pkt(t + 2s, "203.0.113.7", "198.51.100.2", "DROP", " lead"));
  s->WriteTraffic(Pkt(t + 3s, "203.0.113.7", "198.51.100.2", "-1+2"));
  s->WriteTraffic(Pkt(t + 4s, "203.0.113.7", "198.51.100.2", "@SUM", "\tx"));
  s->WriteTraffic(Pkt(t + 5s, "203.0.113.7", "198.51.100.2", "+x", "\rx\ny"));
  // The adapter takes dates as text and returns the path it wrote.
  LogAdapter a(*s);
  const std::string out = tmp.File("out/export.csv");
  EXPECT_EQ(a.Export(kTraffic, "203.0.113.7", "2026-03-01", "2026-03-02", out), out);
  EXPECT_EQ(ReadAll(out),
            "ts_utc,action,src_ip,src_port,dst_ip,dst_port,proto,reason\n"
            "2026-03-01T10:00:05.000000Z,'+x,203.0.113.7,1234,198.51.100.2,22,TCP,\"'\rx\ny\"\n"
            "2026-03-01T10:00:04.000000Z,'@SUM,203.0.113.7,1234,198.51.100.2,22,TCP,'\tx\n"
            "2026-03-01T10:00:03.000000Z,'-1+2,203.0.113.7,1234,198.51.100.2,22,TCP,brx-DROP geoip\n"
            "2026-03-01T10:00:02.000000Z,DROP,203.0.113.7,1234,198.51.100.2,22,TCP,\" lead\"\n"
            "2026-03-01T10:00:01.000000Z,DROP,203.0.113.7,1234,198.51.100.2,22,TCP,\"a,b\"\n"
            "2026-03-01T10:00:00.000000Z,DROP,203.0.113.7,1234,198.51.100.2,22,TCP,\"'=HYPERLINK(\"\"http://x\"\")\"\n");
  // A range without rows: the header alone.
  a.Export(kDNS, "", "2026-03-01", "2026-03-02", out);
  // A DNS export over a range with no rows writes only its header line.
  EXPECT_EQ(ReadAll(out), "ts_utc,client_ip,qname,qtype,verdict,category\n");
}

// Each bad name is refused with a BadInput error carrying the name in quotes. This happens through
// the store and the adapter alike, for paging, search, export, day listing and newest time. The
// names include path steps, glob characters, an unknown stream and the empty name.
TEST_F(QueryTest, UnknownStreamsAreRefusedBeforeAnyPath) {
  s->WriteTraffic(Pkt(std::chrono::system_clock::now(), "10.0.0.1", "10.0.0.2"));
  // A stray .db file is placed in the temporary directory.
  std::ofstream(tmp.File("x-2026-03-01.db")) << "not ours";
  LogAdapter a(*s);
  const std::string out = tmp.File("never.csv");
  for (std::string bad : {"../x", "*", "traffic*", "audit", "", "traffic/../dns"}) {
    const std::string want = "logstore: unknown stream \"" + bad + "\"";
    // Fails the test when fn returns normally. Otherwise it checks the error's kind and exact
    // message.
    auto refused = [&](auto fn) {
      try {
        fn();
        ADD_FAILURE() << bad << ": no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.Kind(), ErrorKind::BadInput) << bad;
        EXPECT_EQ(std::string(e.what()), want);
      }
    };
    refused([&] { s->Recent(bad, "", 10, 0); });
    refused([&] { a.Recent(bad, "", 10, 0); });
    // The error may come from ReadSearch itself or from the first AppendJSON, so both run inside
    // the checked call.
    refused([&] {
      std::string text;
      auto r = a.ReadSearch(bad, "", "", "", 10);
      while (r->AppendJSON(text, SIZE_MAX)) {
      }
    });
    refused([&] { a.Export(bad, "", "", "", out); });
    refused([&] { s->DayFiles(bad, "2026-03-01"); });
    refused([&] { s->NewestTime(bad); });
  }
  // The export is refused before its output file is created.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// With empty from and to texts, the window defaults to 30 days before the adapter's clock through
// 24 hours after it. Of rows at -29 days, -31 days, +23 hours and +25 hours, only the first and
// third are returned.
TEST_F(QueryTest, AdapterRowsAsJsonAndDefaultWindow) {
  const SysTime now = At("2026-03-20T12:00:00Z");
  s->WriteTraffic(Pkt(now - std::chrono::hours(24 * 29), "10.0.0.1", "10.0.0.2"));  // inside 30 days
  s->WriteTraffic(Pkt(now - std::chrono::hours(24 * 31), "10.0.0.3", "10.0.0.2"));  // before
  s->WriteTraffic(Pkt(now + std::chrono::hours(23), "10.0.0.4", "10.0.0.2"));       // within 24 h ahead
  s->WriteTraffic(Pkt(now + std::chrono::hours(25), "10.0.0.5", "10.0.0.2"));       // beyond
  // The second argument supplies the adapter's clock, which is fixed here so the default window is
  // known.
  LogAdapter a(*s, [&] { return now; });
  std::string text;
  auto reader = a.ReadSearch(kTraffic, "", "", "", 100);
  while (reader->AppendJSON(text, SIZE_MAX)) {
  }
  EXPECT_EQ(reader->Count(), 2);
  Json rows = ParseJSON(text);
  ASSERT_EQ(rows.size(), 2u);
  // The newest row, now + 23 h = 2026-03-21T11:00:00Z, comes first. Its keys appear in column
  // order, with the ports as JSON numbers.
  EXPECT_EQ(MarshalJSON(rows[0]),
            R"({"ts_utc":"2026-03-21T11:00:00.000000Z","action":"DROP","src_ip":"10.0.0.4","src_port":1234,)"
            R"("dst_ip":"10.0.0.2","dst_port":22,"proto":"TCP","reason":"brx-DROP geoip"})");
  EXPECT_EQ(rows[1]["src_ip"], "10.0.0.1");
}

// Offsets are converted to UTC: 08:00+05:30 gives 02:30Z. A text with no offset is taken as UTC,
// and a date alone means midnight. Empty text, a word, 30 February, or an offset followed by Z all
// yield the default.
TEST(ParseTimeTest, Forms) {
  const SysTime def = *ParseRFC3339("2000-01-01T00:00:00Z");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z"},
      {"2026-03-01T08:00:00+05:30", "2026-03-01T02:30:00Z"},
      {"2026-03-01T08:00:00-04:00", "2026-03-01T12:00:00Z"},
      {"2026-03-01T08:00:00", "2026-03-01T08:00:00Z"},
      {"2026-03-01", "2026-03-01T00:00:00Z"},
      {"", "2000-01-01T00:00:00Z"},
      {"yesterday", "2000-01-01T00:00:00Z"},
      {"2026-02-30", "2000-01-01T00:00:00Z"},
      {"2026-03-01T08:00:00+05:30Z", "2000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(ParseTime(c.text, def)), c.want) << c.text;
}

}  // namespace
}  // namespace brx::logstore
