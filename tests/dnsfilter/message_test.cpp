/*
 * Unit tests for the DNS message helpers and the forwarder's settings parsing. Each test builds
 * queries with testpeer::Query and the other peer helpers, often changes single bytes to make them
 * malformed, and then checks the result against exact bytes, header counters or a verdict. The
 * parse, reply-building, upstream-matching, UDP-size and classify functions are tested here one at
 * a time, without sockets.
 */
#include "dnsfilter/message.h"

#include <gtest/gtest.h>

#include "dnsfilter/config.h"
#include "dnsfilter/query.h"
#include "dns_peer.h"

namespace brx::dnsfilter {
namespace {

using testpeer::Query;

// The tests that need a query no parser may accept use this one: ParseQuestion rejects it,
// RespHeader copies 14 bytes of it, FormErr keeps only its ID, and Classify gives kFormErr.
Bytes WithPointerName() {
  // Header, then a name that is a pointer into itself: a loop if anyone followed it.
  Bytes q = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0x00, 0x01, 0x00, 0x01};
  return q;
}

TEST(ParseQuestion, ReadsAndRejects) {
  // Type 28 is AAAA; the parsed name comes back in lower case whatever case was sent.
  Bytes upper = Query(7, "ADS.Example.COM", 28);
  auto q = ParseQuestion(upper);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "ads.example.com");
  EXPECT_EQ(q->type, 28);
  EXPECT_EQ(q->qclass, 1);

  // The root name is a single zero byte; it is valid and parses to an empty string.
  auto root = ParseQuestion(Query(1, ""));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");

  Bytes noCount = Query(1, "example.com");
  // Byte 5 is the low byte of QDCOUNT; a query with zero questions is rejected.
  noCount[5] = 0;
  Bytes extended = Query(1, "example.com");
  extended[12] = 0x47;  // 0b01...: extended label type
  Bytes overrun = Query(1, "example.com");
  // The query is 12 + 13 + 4 = 29 bytes, so a first label claiming 60 bytes from offset 12 would
  // need 73: it runs past the end.
  overrun[12] = 60;
  Bytes noType = Query(1, "example.com");
  // Drops the four bytes of type and class.
  noType.resize(noType.size() - 4);
  Bytes noClass = Query(1, "example.com");
  // Only one byte of the class is missing, so a partial field is rejected too.
  noClass.resize(noClass.size() - 1);
  Bytes noZero = Query(1, "example.com");
  noZero.resize(12 + 1 + 7 + 1 + 3);  // both labels, no terminator
  // Bytes(11, 0) is one byte short of a DNS header.
  for (const Bytes& bad : {Bytes(11, 0), noCount, WithPointerName(), extended, overrun, noType, noClass, noZero})
    EXPECT_FALSE(ParseQuestion(bad)) << ::testing::PrintToString(bad);
}

// Labels of the given lengths, each filled with its own letter.
std::string NameOfLabels(std::initializer_list<size_t> lens) {
  std::string name;
  char c = 'a';
  for (size_t n : lens) {
    if (!name.empty()) name.push_back('.');
    name.append(n, c++);
  }
  return name;
}

// Each one-letter label takes two bytes on the wire, so count labels take 2 * count + 1 with the
// terminator; 128 labels give 257, past the 255 limit.
std::string OneLetterLabels(size_t count) {
  std::string name;
  for (size_t i = 0; i < count; ++i) name += i ? ".x" : "x";
  return name;
}

TEST(ParseQuestion, DnsLengthLimits) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {NameOfLabels({63}), true},
      {NameOfLabels({63, 63, 63, 61}), true},   // 255 bytes on the wire: the longest name
      {NameOfLabels({63, 63, 63, 62}), false},  // 256
      {NameOfLabels({63, 63, 63, 63}), false},
      {OneLetterLabels(127), true},   // 254 bytes
      {OneLetterLabels(128), false},  // 257 bytes
  };
  for (const auto& c : cases) {
    const Bytes q = Query(1, c.name);
    EXPECT_EQ(ParseQuestion(q).has_value(), c.ok) << c.name.size();
    // With no set, Classify forwards any well-formed name, so an overlong name must already fail
    // as kFormErr rather than go upstream.
    EXPECT_EQ(Classify(q, nullptr).verdict, c.ok ? Verdict::kForward : Verdict::kFormErr) << c.name.size();
  }
}

TEST(RespHeader, CopiesHeaderAndQuestionOnly) {
  const Bytes q = Query(0xbeef, "ads.example.com", 1, /*edns=*/true);
  const Bytes r = RespHeader(q, kRcodeNXDomain, 0);
  // "ads.example.com" is 1+3+1+7+1+3+1 = 17 bytes on the wire, and type and class add 4, so 33
  // bytes in all.
  const size_t questionEnd = 12 + 17 + 4;
  ASSERT_EQ(r.size(), questionEnd);  // the OPT record is gone
  EXPECT_TRUE(std::equal(r.begin() + 12, r.end(), q.begin() + 12));
  EXPECT_EQ(r[0], 0xbe);
  EXPECT_EQ(r[1], 0xef);
  // 0x81 is QR plus the query's RD bit; 0x83 is RA with rcode 3, NXDOMAIN.
  EXPECT_EQ(r[2], 0x81);
  EXPECT_EQ(r[3], 0x83);
  EXPECT_EQ(testpeer::Be16(r, 4), 1);
  EXPECT_EQ(testpeer::AnCount(r), 0);
  // Offset 8 is NSCOUNT; every record count except QDCOUNT is cleared.
  EXPECT_EQ(testpeer::Be16(r, 8), 0);
  EXPECT_EQ(testpeer::ArCount(r), 0);
}

TEST(RespHeader, NeverReadsPastOddQueries) {
  // A pointer ends the copy two bytes on; a name that runs off the end copies what is there.
  EXPECT_EQ(RespHeader(WithPointerName(), kRcodeServFail, 0).size(), 14u);
  Bytes cut = Query(1, "example.com");
  // 15 bytes hold the header, the length byte 7 and "ex"; the copy stops at the end of the buffer.
  cut.resize(15);
  EXPECT_EQ(RespHeader(cut, kRcodeServFail, 0).size(), 15u);
  Bytes zeroThenShort = Query(1, "");
  // Header, root terminator and one byte of the type: only the bytes that exist are copied.
  zeroThenShort.resize(14);
  EXPECT_EQ(RespHeader(zeroThenShort, kRcodeServFail, 0).size(), 14u);
}

TEST(AnswerA, ByteForByte) {
  const Bytes q = Query(0x0102, "x.test", 1, true);
  const Bytes r = AnswerA(q, {192, 0, 2, 1});
  const Bytes head(r.begin(), r.begin() + 12);
  // ID, flags 0x8180 (QR, RD, RA, NOERROR), one question, one answer, and no additional records,
  // since the query's OPT record is not echoed.
  EXPECT_EQ(head, (Bytes{0x01, 0x02, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0}));
  const Bytes rr(r.end() - 16, r.end());
  // Owner is the pointer 0xc00c to the question name at offset 12, then type A, class IN, TTL 30,
  // RDLENGTH 4 and the address.
  EXPECT_EQ(rr, (Bytes{0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 1}));
  // "x.test" is 8 bytes on the wire, so the question is 12 + 8 + 4 bytes, followed by the 16-byte
  // record.
  EXPECT_EQ(r.size(), 12 + 8 + 4 + 16u);
}

TEST(BlockAnswer, PerModeAndType) {
  const std::optional<std::array<uint8_t, 4>> addr = std::array<uint8_t, 4>{192, 0, 2, 1};
  struct Case {
    uint16_t type;
    bool withAddr;
    int rcode;
    int answers;
  } cases[] = {
      {1, true, 0, 1}, {28, true, 0, 0}, {15, true, 0, 0}, {1, false, 3, 0}, {28, false, 3, 0}, {16, false, 3, 0},
  };
  for (const auto& c : cases) {
    const Bytes r = BlockAnswer(Query(9, "b.test", c.type, true), c.type, c.withAddr ? addr : std::nullopt);
    EXPECT_EQ(testpeer::Rcode(r), c.rcode) << c.type << " " << c.withAddr;
    EXPECT_EQ(testpeer::AnCount(r), c.answers) << c.type << " " << c.withAddr;
    EXPECT_EQ(testpeer::ArCount(r), 0);
  }
}

TEST(AnswersQuery, OnlyTheMatchingReply) {
  const Bytes q = Query(0x4242, "www.example.org", 1, true);
  const Question asked = *ParseQuestion(q);
  const Bytes good = testpeer::MarkedAnswer(q);
  EXPECT_TRUE(AnswersQuery(q, asked, good));

  Bytes mixedCase = testpeer::MarkedAnswer(Query(0x4242, "WWW.example.ORG", 1));
  // The name comparison ignores case, so an upstream answer echoing different case still matches.
  EXPECT_TRUE(AnswersQuery(q, asked, mixedCase));

  Bytes wrongId = good;
  wrongId[1] ^= 1;
  Bytes notResponse = good;
  // Clearing the top bit of byte 2 clears QR, so the message reads as a query.
  notResponse[2] &= 0x7f;
  const Bytes otherName = testpeer::MarkedAnswer(Query(0x4242, "www.example.net", 1));
  const Bytes otherType = testpeer::MarkedAnswer(Query(0x4242, "www.example.org", 28));
  Bytes noQuestion = good;
  noQuestion[5] = 0;
  // Eleven bytes are too short to hold a header.
  for (const Bytes& bad : {wrongId, notResponse, otherName, otherType, noQuestion, Bytes(good.begin(), good.begin() + 11)})
    EXPECT_FALSE(AnswersQuery(q, asked, bad));
}

TEST(UdpReplyLimit, FromTheQuerysEdnsRecord) {
  Bytes afterAnswer = testpeer::QueryEdns(1, "x.test", 1400);
  afterAnswer[7] = 1;  // the OPT record read as an answer: not EDNS
  Bytes overrun = testpeer::QueryEdns(1, "x.test", 1400);
  // Without its last byte the OPT record runs off the end, so the EDNS size is ignored and 512 is
  // used.
  overrun.pop_back();
  struct Case {
    Bytes query;
    size_t want;
  } cases[] = {
      {Query(1, "x.test"), 512},
      {testpeer::QueryEdns(1, "x.test", 4096), 4096},
      {testpeer::QueryEdns(1, "x.test", 1232), 1232},
      {testpeer::QueryEdns(1, "x.test", 100), 512},  // below 512 counts as 512
      {testpeer::QueryEdns(1, "x.test", 65535), 65535},
      {afterAnswer, 512},
      {overrun, 512},
  };
  for (const auto& c : cases) EXPECT_EQ(UdpReplyLimit(c.query), c.want) << ::testing::PrintToString(c.query);
}

TEST(FitUdpReply, TruncatesToTheLimitWithTc) {
  const Bytes q = Query(0x5150, "Big.Example.test", 28, true);
  // "Big.Example.test" is 1+3+1+7+1+4+1 = 18 wire bytes, then 4 for type and class.
  const size_t questionEnd = 12 + 18 + 4;
  Bytes unwalkable = testpeer::LargeAnswer(q, 40);
  unwalkable[7] = 200;  // more records than there are
  struct Case {
    const char* what;
    Bytes reply;
    size_t limit;
    bool cut;
    size_t optBytes;  // the OPT record kept in a cut reply (0: none)
  } cases[] = {
      {"fits exactly", testpeer::LargeAnswer(q, 30), questionEnd + 30 * 16, false, 0},
      {"no edns", testpeer::LargeAnswer(q, 100), 512, true, 0},
      {"opt kept whole", testpeer::LargeAnswer(q, 100, 20), 512, true, 11 + 4 + 20},
      {"opt options dropped", testpeer::LargeAnswer(q, 100, 600), 512, true, 11},
      {"64 KB reply", testpeer::LargeAnswer(q, 4000, 8), 1232, true, 11 + 4 + 8},
      {"records cannot be walked", unwalkable, 512, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = c.reply;
    FitUdpReply(r, c.limit);
    if (!c.cut) {
      EXPECT_EQ(r, c.reply);
      continue;
    }
    ASSERT_LE(r.size(), c.limit);
    // A cut reply is header, question and at most the OPT record: for "opt kept whole" that is 34
    // + 11 + 4 + 20 = 69 bytes; for "opt options dropped" the 600 bytes of options cannot fit
    // under 512, so only the 11 fixed bytes are kept.
    ASSERT_EQ(r.size(), questionEnd + c.optBytes);
    // The upstream's header with TC added, its question as it sent it, no records but EDNS.
    EXPECT_EQ(r[0], c.reply[0]);
    EXPECT_EQ(r[1], c.reply[1]);
    // 0x02 in byte 2 is the TC bit, added to the upstream's own flags.
    EXPECT_EQ(r[2], c.reply[2] | 0x02);
    EXPECT_EQ(r[3], c.reply[3]);
    EXPECT_EQ(testpeer::Be16(r, 4), 1);
    EXPECT_EQ(testpeer::AnCount(r), 0);
    EXPECT_EQ(testpeer::Be16(r, 8), 0);
    EXPECT_EQ(testpeer::ArCount(r), c.optBytes ? 1 : 0);
    EXPECT_TRUE(std::equal(r.begin() + 12, r.begin() + static_cast<std::ptrdiff_t>(questionEnd), c.reply.begin() + 12));
    if (c.optBytes) {
      const Bytes opt(r.begin() + static_cast<std::ptrdiff_t>(questionEnd), r.end());
      // Owner, type, payload size, extended rcode, version and DO flag as the upstream sent them.
      EXPECT_EQ(Bytes(opt.begin(), opt.begin() + 9), (Bytes{0, 0, 41, 0x04, 0xd0, 1, 0, 0x80, 0}));
      // Offset 9 of the OPT record is its RDLENGTH, the length of the options kept; it is 0 once
      // they are dropped.
      EXPECT_EQ(testpeer::Be16(opt, 9), c.optBytes - 11);
    }
  }
}

TEST(FormErr, HeaderOnly) {
  const Bytes r = FormErr(WithPointerName());
  // The ID is kept; 0x81 then 0x81 means QR and RD, then RA with rcode 1 (FORMERR); all counts are
  // zero, so nothing of the unparsable question is echoed.
  EXPECT_EQ(r, (Bytes{0x12, 0x34, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Classify, Verdicts) {
  dnsset::Set set;
  // The set holds example.com: the name itself, its subdomains and any query type are blocked;
  // other names and the root are forwarded.
  set.Build(std::vector<std::string>{"example.com"});
  Bytes twoQuestions = Query(1, "example.com");
  twoQuestions[5] = 2;
  Bytes noQuestion = Query(1, "example.com");
  noQuestion[5] = 0;
  Bytes response = Query(1, "example.com");
  // Setting QR makes the message a response, which is dropped rather than answered.
  response[2] |= 0x80;
  struct Case {
    Bytes msg;
    Verdict want;
  } cases[] = {
      {Query(1, "ADS.Example.COM"), Verdict::kBlock},
      {Query(1, "example.com", 28), Verdict::kBlock},
      {Query(1, "example.org"), Verdict::kForward},
      {Query(1, ""), Verdict::kForward},
      {WithPointerName(), Verdict::kFormErr},
      {twoQuestions, Verdict::kFormErr},
      {noQuestion, Verdict::kFormErr},
      {response, Verdict::kDrop},
      {Bytes(5, 0), Verdict::kDrop},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.msg, &set).verdict, c.want) << ::testing::PrintToString(c.msg);
  EXPECT_EQ(Classify(Query(1, "example.com"), nullptr).verdict, Verdict::kForward);
}

TEST(ForwarderConfig, BlockAddress) {
  using A = std::array<uint8_t, 4>;
  // Only IPv4 is accepted, written plainly or as an IPv4-mapped IPv6 address; other IPv6, partial
  // addresses, host names and a trailing blank all fail.
  EXPECT_EQ(ParseBlockAddress("192.0.2.1"), (A{192, 0, 2, 1}));
  EXPECT_EQ(ParseBlockAddress("::ffff:10.1.2.3"), (A{10, 1, 2, 3}));
  for (const char* bad : {"", "2001:db8::1", "192.0.2", "example.com", "192.0.2.1 ", "::1"})
    EXPECT_FALSE(ParseBlockAddress(bad)) << bad;
}

TEST(ForwarderConfig, NormalizeAndSplitUpstream) {
  struct Case {
    const char* in;
    const char* normalized;
    const char* host;
    int port;  // -1: not host:port
  } cases[] = {
      {"", "127.0.0.1:5353", "127.0.0.1", 5353},
      {"10.0.0.53", "10.0.0.53:53", "10.0.0.53", 53},
      {"10.0.0.53:5300", "10.0.0.53:5300", "10.0.0.53", 5300},
      {"fd00::53", "[fd00::53]:53", "fd00::53", 53},
      {"[fd00::53]:5300", "[fd00::53]:5300", "fd00::53", 5300},
      {"dns.lan", "dns.lan:53", "dns.lan", 53},
      {"dns.lan:x", "dns.lan:x", "", -1},
      {"[::1]", "[::1]", "", -1},
      {"a:b:c", "a:b:c", "", -1},
  };
  for (const auto& c : cases) {
    const std::string n = NormalizeUpstream(c.in);
    EXPECT_EQ(n, c.normalized) << c.in;
    const auto hp = SplitHostPort(n);
    if (c.port < 0) {
      EXPECT_FALSE(hp) << c.in;
    } else {
      ASSERT_TRUE(hp) << c.in;
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

TEST(ForwarderConfig, FromDNSSettings) {
  using S = DNSSettings;
  struct Case {
    std::optional<S> dns;
    FilterSettings want;
  } cases[] = {
      {std::nullopt, {true, "", "127.0.0.1:5353"}},
      {S{"custom_ip", "192.0.2.9", ""}, {false, "192.0.2.9", "127.0.0.1:5353"}},
      {S{"custom_ip", "", "10.0.0.53"}, {true, "", "10.0.0.53:53"}},
      {S{"nxdomain", "192.0.2.9", "10.0.0.53:5300"}, {true, "", "10.0.0.53:5300"}},
      {S{"zero_ip", "", "https://dns.example/dns-query"}, {true, "", "127.0.0.1:5353"}},
      {S{"refused", "", "tls://1.1.1.1"}, {true, "", "tls://1.1.1.1:853"}},
      {S{"nxdomain", "", "TLS://9.9.9.9#DNS.quad9.net"}, {true, "", "tls://9.9.9.9:853#dns.quad9.net"}},
      {S{"nxdomain", "", "quic://9.9.9.9"}, {true, "", "127.0.0.1:5353"}},
  };
  // The block address is used only in custom_ip mode with an address set; otherwise the NXDOMAIN
  // flag is true. An https or quic upstream falls back to the default, while tls is lower-cased,
  // given port 853, and keeps its name after '#' in lower case.
  for (const auto& c : cases) EXPECT_EQ(FilterSettingsFor(c.dns), c.want);
}

}  // namespace
}  // namespace brx::dnsfilter
