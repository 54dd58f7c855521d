#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/error.h"
#include "common/exec.h"
#include "common/displaytext.h"
#include "common/json.h"
#include "common/memlimit.h"
#include "common/netaddr.h"
#include "common/timefmt.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace brx {
namespace {

TEST(GoFormat, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {299s - 1s, "4m58s"}, {4min + 59s, "4m59s"},    {1h, "1h0m0s"},
      {1500ms, "1.5s"},     {500ms, "500ms"},     {1us, "1\xc2\xb5s"},        {100ns, "100ns"},
      {-(5s), "-5s"},       {72h + 3min + 500ms, "72h3m0.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Errors, WrapKeepsKindAndPrefixesContext) {
  try {
    Wrap("read intent", [] { throw Error("no such row", ErrorKind::NotFound); });
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "read intent: no such row");
    EXPECT_EQ(e.Kind(), ErrorKind::NotFound);
  }
  try {
    Wrap("open store", [] { throw std::runtime_error("disk"); });
    FAIL() << "no throw";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "open store: disk");
    EXPECT_EQ(e.Kind(), ErrorKind::Internal);
  }
}

TEST(GoFormat, Quote) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xe2\x80\xa8"), "\"\\u2028\"");
}

TEST(Json, WireForm) {
  Json j = Json::object();
  j["b"] = 443;
  j["a"] = "<x&y>";
  j["list"] = nullptr;
  j["empty"] = Json::array();
  j["f"] = 1.5;
  EXPECT_EQ(MarshalJSON(j), R"({"b":443,"a":"\u003cx\u0026y\u003e","list":null,"empty":[],"f":1.5})");
  EXPECT_EQ(MarshalIndentJSON(Json{{"k", Json::array({1, 2})}}), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
  Json bad = std::string("a\xff");
  EXPECT_EQ(MarshalJSON(bad), "\"a\\ufffd\"");
  EXPECT_THROW(ParseJSON("{"), Error);
}

TEST(Time, RFC3339RoundTrip) {
  auto t = ParseRFC3339("2026-12-15T08:00:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatRFC3339(*t), "2026-12-15T08:00:00Z");
  auto off = ParseRFC3339("2026-12-15T13:30:00.25+05:30");
  ASSERT_TRUE(off);
  EXPECT_EQ(FormatRFC3339Micro(*off), "2026-12-15T08:00:00.250000Z");
  for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-12-15T08:00:00", "2026-02-30T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

// The clock holds about 1678 to 2262; a time past that (a log search "from=7666-01-01") is
// not a time it can read, instead of one that wraps around.
TEST(Time, RFC3339OutsideTheClock) {
  for (const char* bad : {"7666-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z", "0001-01-01T00:00:00Z",
                          "1677-09-21T00:00:00Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  for (const char* good : {"2262-04-11T00:00:00Z", "1678-01-01T00:00:00Z", "1970-01-01T00:00:00Z"}) {
    auto t = ParseRFC3339(good);
    ASSERT_TRUE(t) << good;
    EXPECT_EQ(FormatRFC3339(*t), good);
  }
}

TEST(NetAddr, StrictParsing) {
  EXPECT_EQ(net::ParseIPv4("10.0.0.1")->String(), "10.0.0.1");
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "010.0.0.1", " 10.0.0.1", "10.0.0.1\n", "1.2.3.4.5", "a.b.c.d"})
    EXPECT_FALSE(net::ParseIPv4(bad)) << bad;
  auto p = net::ParsePrefix4("192.168.1.7/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Masked().String(), "192.168.1.0/24");
  EXPECT_FALSE(net::ParsePrefix4("192.168.1.0/33"));
  EXPECT_FALSE(net::ParsePrefix4("192.168.1.0/"));
  EXPECT_TRUE(net::ParsePrefix4("10.0.0.0/8")->Overlaps(*net::ParseAddrOrPrefix4("10.2.3.4")));
  EXPECT_FALSE(net::ParsePrefix4("10.0.0.0/8")->Overlaps(*net::ParsePrefix4("11.0.0.0/8")));
  EXPECT_TRUE(net::IsIPv6AddrOrPrefix("2001:db8::/32"));
  EXPECT_FALSE(net::IsIPv6AddrOrPrefix("10.0.0.1"));
  // The one port reading: what the store keeps is the text the ruleset is given.
  struct {
    const char* in;
    const char* text;  // nullptr: refused
  } ports[] = {{"1000-2000", "1000-2000"}, {"2000-1000", "1000-2000"}, {" 20000 - 20100 ", "20000-20100"},
               {"80-80", "80"},           {"080", "80"},             {"1", "1"},
               {"65535", "65535"},        {"0", nullptr},            {"65536", nullptr},
               {"80-", nullptr},          {"1-2-3", nullptr},        {"+80", nullptr},
               {"", nullptr},             {"http", nullptr}};
  for (const auto& p : ports) {
    const auto r = net::ParsePortRange(p.in);
    EXPECT_EQ(r ? r->Text() : "(refused)", p.text ? p.text : "(refused)") << p.in;
  }
  EXPECT_FALSE(net::ParsePort("0"));
  EXPECT_FALSE(net::ParsePort("65536"));
}

TEST(MemLimit, Arithmetic) {
  testing::TempDir dir;
  std::string p = dir.File("meminfo");
  FILE* f = std::fopen(p.c_str(), "w");
  std::fputs("MemTotal:        4096000 kB\nMemFree: 1 kB\n", f);
  std::fclose(f);
  EXPECT_EQ(DefaultSoftMemoryLimit(RamMiB(p)), 1468006400);
  EXPECT_EQ(DefaultSoftMemoryLimit(RamMiB(dir.File("missing"))), 751619276);
}

TEST(Exec, RunsArgvWithInputAndStatus) {
  exec::RealRunner r;
  auto res = r.Run(Ctx(), exec::Cmd{{"sh", "-c", "cat; echo err >&2; exit 3"}, std::string("hello")});
  EXPECT_EQ(res.out, "hello");
  EXPECT_EQ(res.err, "err\n");
  EXPECT_EQ(res.status, 3);
  EXPECT_EQ(res.Describe(), "exit status 3");
  EXPECT_THROW(r.Run(Ctx(), {"/nonexistent/program"}), Error);
}

TEST(Exec, CancelKillsChild) {
  exec::RealRunner r;
  auto start = std::chrono::steady_clock::now();
  auto res = r.Run(Ctx().WithTimeout(200ms), {"sleep", "10"});
  EXPECT_TRUE(res.cancelled);
  EXPECT_FALSE(res.Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A stand-in that prints more than the runner keeps runs to its end; only the cap is kept,
// and the run is a failure that says so, whatever the program's own status.
TEST(Exec, ACutOutputIsAFailureThatSaysSo) {
  testing::TempDir dir;
  const std::string chatty = dir.File("chatty");
  {
    std::ofstream f(chatty);
    f << "#!/bin/sh\nhead -c \"$1\" /dev/zero >&\"$2\"\nexit \"$3\"\n";
  }
  std::filesystem::permissions(chatty, std::filesystem::perms::owner_all);
  struct Case {
    const char *bytes, *fd, *status;
    bool ok;
    size_t outKept, errKept;
    const char* describe;
  } cases[] = {
      {"300000", "1", "0", false, 1000, 0, "output cut at 1000 bytes"},
      {"300000", "2", "0", false, 0, 1000, "output cut at 1000 bytes"},
      {"300000", "1", "3", false, 1000, 0, "exit status 3, output cut at 1000 bytes"},
      {"1000", "1", "0", true, 1000, 0, "exit status 0"},
  };
  exec::RealRunner r(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " bytes to fd " + c.fd + ", exit " + c.status);
    auto res = r.Run(Ctx(), {chatty, c.bytes, c.fd, c.status});
    EXPECT_EQ(res.Ok(), c.ok);
    EXPECT_EQ(res.truncated, !c.ok);
    EXPECT_EQ(res.out.size(), c.outKept);
    EXPECT_EQ(res.err.size(), c.errKept);
    EXPECT_EQ(res.Describe(), c.describe);
  }
  EXPECT_EQ(exec::RealRunner::kDefaultMaxOutput, size_t{4} << 20);
  // A stand-in's answer that says it was cut fails the same way.
  exec::Result cut;
  cut.truncated = true;
  EXPECT_FALSE(cut.Ok());
  EXPECT_EQ(cut.Describe(), "output cut");
}

// Streamed output reaches the sink whole, however far past the cap, split into lines
// wherever the pipe's pieces end.
TEST(Exec, StreamedOutputIsWholeAndUncut) {
  exec::RealRunner r(1000);
  size_t bytes = 0;
  auto res = r.Run(Ctx(), exec::Cmd{{"head", "-c", "300000", "/dev/zero"}, std::nullopt,
                                    [&](std::string_view piece) { bytes += piece.size(); }});
  EXPECT_TRUE(res.Ok()) << res.Describe();
  EXPECT_EQ(bytes, 300000u);
  EXPECT_TRUE(res.out.empty());

  int64_t lines = 0, sum = 0;
  std::string last;
  exec::LineReader reader([&](std::string_view line) {
    ++lines;
    sum += std::stoll(std::string(line));
    last = line;
  });
  res = r.Run(Ctx(), exec::Cmd{{"seq", "200000"}, std::nullopt, reader.Sink()});
  reader.Finish();
  EXPECT_TRUE(res.Ok()) << res.Describe();
  EXPECT_EQ(lines, 200000);
  EXPECT_EQ(sum, int64_t{200000} * 200001 / 2);
  EXPECT_EQ(last, "200000");

  // The fake hands its answer's output to the sink the same way.
  exec::FakeRunner fake;
  fake.On({"conntrack"}, exec::Result{0, 0, false, "a\nb", "c"});
  std::vector<std::string> got;
  exec::LineReader fakeLines([&](std::string_view line) { got.emplace_back(line); });
  res = fake.Run(Ctx(), exec::Cmd{{"conntrack", "-L"}, std::nullopt, fakeLines.Sink()});
  fakeLines.Finish();
  EXPECT_TRUE(res.out.empty());
  EXPECT_EQ(res.err, "c");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// A sink that gives up ends the child at once (yes never stops by itself) and its error
// reaches the caller once the child is reaped.
TEST(Exec, AThrowingSinkEndsTheChild) {
  exec::RealRunner r;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(r.Run(Ctx(), exec::Cmd{{"yes"}, std::nullopt, [](std::string_view) { throw Error("enough"); }}), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Exec, LineReaderSplitsPiecesAndBoundsALine) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  } cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a", "b\nc", "\n"}, {"ab", "c"}},
      {{"\n\nx"}, {"", "", "x"}},
      {{"one\ntw", "o"}, {"one", "two"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    exec::LineReader reader([&](std::string_view line) { got.emplace_back(line); }, 8);
    for (const auto& p : c.pieces) reader.Feed(p);
    reader.Finish();
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.pieces);
  }
  // A line longer than the bound, whole or in pieces, is an error rather than held.
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{"123456789\n"}, std::vector<std::string>{"1234", "56789"}}) {
    exec::LineReader reader([](std::string_view) {}, 8);
    EXPECT_THROW(
        {
          for (const auto& p : pieces) reader.Feed(p);
        },
        Error)
        << ::testing::PrintToString(pieces);
  }
}

TEST(Exec, FakeRecordsAndAnswers) {
  exec::FakeRunner f;
  f.On({"nft", "-c"}, exec::Result{1, 0, false, "", "bad"});
  EXPECT_FALSE(f.Run(Ctx(), {"nft", "-c", "-f", "x"}).Ok());
  EXPECT_TRUE(f.Run(Ctx(), {"nft", "-f", "x"}).Ok());
  EXPECT_EQ(f.CallLines(), (std::vector<std::string>{"nft -c -f x", "nft -f x"}));
}

TEST(Ctx, SleepStopsOnCancel) {
  std::stop_source src;
  Ctx ctx(src.get_token());
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(SleepFor(Ctx(), 1ms));
  EXPECT_FALSE(SleepFor(Ctx().WithTimeout(1ms), 1s));
}

}  // namespace
}  // namespace brx
