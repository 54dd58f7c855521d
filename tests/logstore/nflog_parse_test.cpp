/*
 * Builds netlink datagrams, nflog attributes and IPv4/IPv6 packets byte by byte and feeds them to
 * the nflog parsers. The helpers nest: an IPv4 or IPv6 payload goes into Packet, whose attributes
 * are built by Attr and wrapped by Message, and Concat joins several messages into one datagram.
 * parseNflogBatch splits a datagram into rows and, given a RecentPackets memory, drops repeats;
 * decodeNflogPacket walks one message's attributes; decodeIPPayload reads addresses, protocol and
 * ports; ParseNflogLine reads kernel log lines. The tests pin down ordering, bounds on every
 * length field, timestamp fallback, prefix trimming and address text.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "logstore/nflog_parse.h"

namespace brx::logstore {
namespace {

using Buf = std::vector<uint8_t>;

void PutU16(Buf& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }  // host order: x86
// memcpy keeps the native byte order, so the netlink header fields come out as the parser reads
// them on this host.
void PutU32(Buf& b, uint32_t v) {
  uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  b.insert(b.end(), raw, raw + 4);
}
// Most significant byte first, as the timestamp attribute's seconds and microseconds are laid out.
void PutBE64(Buf& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
// Pads to a 4-byte boundary, the netlink alignment for attributes and messages.
void Align(Buf& b) {
  while (b.size() % 4) b.push_back(0);
}

// A netlink attribute: length, type, value, padding.
void Attr(Buf& b, uint16_t type, const Buf& value) {
  // The length counts the 4-byte attribute header and the value but not the padding: a 5-byte
  // value gives length 9, then 3 pad bytes.
  PutU16(b, uint16_t(4 + value.size()));
  PutU16(b, type);
  b.insert(b.end(), value.begin(), value.end());
  Align(b);
}

Buf Timestamp(uint64_t sec, uint64_t usec) {
  Buf v;
  PutBE64(v, sec);
  PutBE64(v, usec);
  return v;
}

// Uses strlen, so a literal with an embedded NUL is cut at that NUL.
Buf Text(const char* s) { return Buf(s, s + std::strlen(s) + 1); }  // NUL-terminated

// One netlink message of type with a netfilter header before its attributes.
Buf Message(uint16_t type, const Buf& attrs, uint32_t seq = 0) {
  Buf m;
  // 16-byte netlink header (length, type, flags, sequence, port id) plus the 4-byte netfilter
  // header, then the attributes.
  PutU32(m, uint32_t(16 + 4 + attrs.size()));
  PutU16(m, type);
  PutU16(m, 0);
  PutU32(m, seq);
  PutU32(m, 0);
  // The last two bytes hold 100 big-endian, the group the rules log to.
  m.insert(m.end(), {2, 0, 0, 100});
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

// Attribute order is header, optional timestamp, prefix, payload; leaving ts empty makes a packet
// with no kernel timestamp.
Buf Packet(const Buf& payload, const char* prefix, std::optional<std::pair<uint64_t, uint64_t>> ts = {}) {
  Buf a;
  Attr(a, 1, Buf{0x08, 0x00, 1, 0});  // packet header: skipped
  if (ts) Attr(a, kNfulaTimestamp, Timestamp(ts->first, ts->second));
  Attr(a, kNfulaPrefix, Text(prefix));
  Attr(a, kNfulaPayload, payload);
  return Message(kNflogMsgPacket, a);
}

Buf IPv4(uint8_t proto, const char* src, const char* dst, uint16_t sport, uint16_t dport, uint16_t frag = 0) {
  Buf p(20, 0);
  // 0x45 is version 4 with a 5-word (20-byte) header; bytes 6 and 7 carry flags and fragment
  // offset.
  p[0] = 0x45;
  p[6] = uint8_t(frag >> 8);
  p[7] = uint8_t(frag);
  p[8] = 64;
  p[9] = proto;
  inet_pton(AF_INET, src, &p[12]);
  inet_pton(AF_INET, dst, &p[16]);
  // Only the first 8 transport bytes are appended, ports big-endian, enough for TCP or UDP port
  // reads.
  p.insert(p.end(), {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 0});
  return p;
}

// An IPv6 packet with the given extension headers (8 bytes each) before the transport.
Buf IPv6(std::vector<uint8_t> chain, uint8_t proto, const char* src, const char* dst, uint16_t sport, uint16_t dport) {
  Buf p(40, 0);
  p[0] = 0x60;
  // The fixed header's next-header byte names the first extension header; each extension header
  // names the one after, and the last names proto.
  p[6] = chain.empty() ? proto : chain[0];
  inet_pton(AF_INET6, src, &p[8]);
  inet_pton(AF_INET6, dst, &p[24]);
  for (size_t i = 0; i < chain.size(); ++i) {
    uint8_t next = i + 1 < chain.size() ? chain[i + 1] : proto;
    p.insert(p.end(), {next, 0, 0, 0, 0, 0, 0, 0});
  }
  p.insert(p.end(), {uint8_t(sport >> 8), uint8_t(sport), uint8_t(dport >> 8), uint8_t(dport), 0, 0, 0, 0});
  return p;
}

Buf Concat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
    // Aligning after every part makes each message start on a 4-byte boundary, as in a real
    // multi-message datagram.
    Align(out);
  }
  return out;
}

SysTime Unix(int64_t s, int64_t us) { return SysTime{} + std::chrono::seconds(s) + std::chrono::microseconds(us); }

TEST(NflogBatch, PacketsAroundAnErrorMessageComeOutInOrder) {
  Buf err;
  // 16 header bytes, a 4-byte error code of -1, then resize zero-fills to 36; the error sits
  // between packets and must yield no row.
  PutU32(err, 36);
  PutU16(err, kNlmsgError);
  PutU16(err, 0);
  PutU32(err, 7);
  PutU32(err, 0);
  PutU32(err, uint32_t(-1));
  err.resize(36, 0);
  // Covers the full row and the ": " trim on the first packet, and for ICMP, which has no ports,
  // shows that ports come out 0.
  Buf dgram = Concat({Packet(IPv4(17, "10.0.0.1", "10.0.0.2", 1000, 53), "brx-DROP geoip: ", {{1772348709, 120000}}),
                      err, Packet(IPv4(6, "10.0.0.3", "10.0.0.4", 40000, 443), "brx-DNAT published: "),
                      Packet(IPv4(1, "10.0.0.5", "10.0.0.6", 0, 0), "brx-AUTO-BLOCK syn-flood: ")});
  auto rows = parseNflogBatch(dgram);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (TrafficRow{Unix(1772348709, 120000), "DROP", "10.0.0.1", 1000, "10.0.0.2", 53, "UDP", "brx-DROP geoip"}));
  EXPECT_EQ(rows[1].Action, "DNAT");
  EXPECT_EQ(rows[1].Reason, "brx-DNAT published");
  EXPECT_EQ(rows[1].Proto, "TCP");
  EXPECT_EQ(rows[1].SrcPort, 40000);
  EXPECT_EQ(rows[1].DstPort, 443);
  EXPECT_EQ(rows[2].Action, "auto-block");
  EXPECT_EQ(rows[2].Proto, "ICMP");
  EXPECT_EQ(rows[2].SrcPort, 0);
}

// One packet the kernel hands over twice (in one datagram or the next) is one row; packets
// that differ in their kernel timestamp or prefix, and packets without a kernel timestamp,
// are rows each however alike.
TEST(NflogBatch, APacketHandedOverTwiceIsOneRow) {
  const Buf udp = IPv4(17, "10.0.0.1", "10.0.0.2", 1000, 53);
  const std::pair<uint64_t, uint64_t> at{1772348709, 120000};
  const Buf once = Packet(udp, "brx-DROP geoip: ", at);
  RecentPackets recent;
  // The same RecentPackets carries over, so the copy in the next call is a repeat too.
  EXPECT_EQ(parseNflogBatch(Concat({once, once}), &recent).size(), 1u) << "twice in one datagram";
  EXPECT_EQ(parseNflogBatch(once, &recent).size(), 0u) << "again in the next datagram";
  struct Case {
    const char* name;
    Buf packet;
  } differ[] = {
      {"another microsecond", Packet(udp, "brx-DROP geoip: ", {{at.first, at.second + 1}})},
      {"another second", Packet(udp, "brx-DROP geoip: ", {{at.first + 1, at.second}})},
      {"another prefix", Packet(udp, "brx-DROP threat-ip: ", at)},
      {"another payload", Packet(IPv4(17, "10.0.0.1", "10.0.0.2", 1001, 53), "brx-DROP geoip: ", at)},
  };
  // Each pair yields one row: the second copy repeats the first, but neither matches anything seen
  // before.
  for (const auto& c : differ) EXPECT_EQ(parseNflogBatch(Concat({c.packet, c.packet}), &recent).size(), 1u) << c.name;
  const Buf unstamped = Packet(udp, "brx-DROP geoip: ");
  const Buf zeroStamp = Packet(udp, "brx-DROP geoip: ", {{0, 0}});
  // Packets with no timestamp or a zero one are never taken as repeats, so all four count.
  EXPECT_EQ(parseNflogBatch(Concat({unstamped, unstamped, zeroStamp, zeroStamp}), &recent).size(), 4u)
      << "no kernel timestamp: never a repeat";
  // Only the last packets are remembered: once as many others have come, the first is new.
  RecentPackets fresh;
  EXPECT_EQ(parseNflogBatch(once, &fresh).size(), 1u);
  // kRemembered newer packets push the first one out of the memory, so it counts again at the end.
  for (uint64_t i = 1; i <= RecentPackets::kRemembered; ++i)
    ASSERT_EQ(parseNflogBatch(Packet(udp, "brx-DROP geoip: ", {{at.first + i, 0}}), &fresh).size(), 1u);
  EXPECT_EQ(parseNflogBatch(once, &fresh).size(), 1u);
  // Without a memory, a datagram's rows are all its packets.
  EXPECT_EQ(parseNflogBatch(Concat({once, once})).size(), 2u);
}

TEST(NflogBatch, MalformedLengthsKeepWhatCameBefore) {
  const Buf good = Packet(IPv4(17, "10.0.0.1", "10.0.0.2", 1, 2), "brx-DROP x: ");
  struct Case {
    const char* name;
    Buf dgram;
    size_t rows;
  } cases[] = {
      {"empty", {}, 0},
      {"shorter than a header", Buf(15, 0xff), 0},
      {"length below the header", [] { Buf b; PutU32(b, 8); b.resize(16, 0); return b; }(), 0},
      {"length past the end", [&] { Buf b = good; b.resize(b.size() - 3); return b; }(), 0},
      {"good then length past the end", [&] { Buf b = Concat({good}); Buf t; PutU32(t, 4000); t.resize(16, 0); b.insert(b.end(), t.begin(), t.end()); return b; }(), 1},
      {"good then a stray tail", [&] { Buf b = Concat({good}); b.insert(b.end(), {1, 2, 3}); return b; }(), 1},
      {"last message ends unaligned at the end", [&] { Buf pl = IPv4(17, "10.0.0.1", "10.0.0.2", 1, 2); pl.pop_back(); Buf b = Packet(pl, "brx-DROP x: "); b.pop_back(); uint32_t n = uint32_t(b.size()); std::memcpy(b.data(), &n, 4); return Concat({good, b}); }(), 2},
      {"packet with no attributes", Message(kNflogMsgPacket, {}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNflogBatch(c.dgram).size(), c.rows) << c.name;
}

TEST(NflogPacket, AttributesAreBoundsChecked) {
  const Buf payload = IPv4(6, "192.0.2.1", "192.0.2.2", 5, 6);
  auto decode = [](const Buf& attrs) { return decodeNflogPacket(attrs); };
  {
    Buf a;
    Attr(a, kNfulaPayload, payload);
    // Bytes too few to form an attribute header after the last attribute are ignored.
    a.push_back(0xff);  // a stray byte after the last attribute
    auto r = decode(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->SrcIP, "192.0.2.1");
  }
  {
    // An attribute that claims more than remains ends the walk: the payload after it is unseen.
    Buf a;
    // Claims 200 bytes where far fewer remain.
    PutU16(a, 200);
    PutU16(a, kNfulaPrefix);
    a.insert(a.end(), {'x', 'y', 0, 0});
    Attr(a, kNfulaPayload, payload);
    EXPECT_FALSE(decode(a));
  }
  {
    // A length below the attribute header ends the walk too.
    Buf a;
    // Length 2 is below the 4-byte attribute header.
    PutU16(a, 2);
    PutU16(a, 1);
    Attr(a, kNfulaPayload, payload);
    EXPECT_FALSE(decode(a));
  }
  {
    // Flag bits in the type are masked off; a short timestamp is ignored.
    Buf a;
    // 0x8000 sets a high flag bit in the type field; the payload must still be recognised.
    Attr(a, 0x8000 | kNfulaPayload, payload);
    // 8 bytes instead of the 16 a timestamp needs, so the time falls back to now.
    Attr(a, kNfulaTimestamp, Buf(8, 0));
    auto before = std::chrono::system_clock::now();
    auto r = decode(a);
    ASSERT_TRUE(r);
    EXPECT_GE(r->TsUTC, before);
  }
}

TEST(NflogPacket, TimestampRules) {
  const Buf payload = IPv4(17, "192.0.2.1", "192.0.2.2", 5, 6);
  auto with = [&](std::optional<std::pair<uint64_t, uint64_t>> ts) {
    Buf m = Packet(payload, "brx-DROP t: ", ts);
    // Skips the 16-byte netlink header and the 4-byte netfilter header, leaving only the
    // attributes.
    return decodeNflogPacket(Buf(m.begin() + 20, m.end()))->TsUTC;
  };
  EXPECT_EQ(with({{1772348709, 999999}}), Unix(1772348709, 999999));
  // uint64_t(-5) reads as negative seconds when taken as signed; each case must land between the
  // before and after readings of now.
  for (auto ts : {std::optional<std::pair<uint64_t, uint64_t>>{}, {{0, 5}}, {{uint64_t(-5), 0}}, {{70491825445, 0}}, {{uint64_t(1) << 62, 0}}}) {
    auto before = std::chrono::system_clock::now();
    auto t = with(ts);
    EXPECT_GE(t, before) << "missing, zero, negative or out-of-range seconds mean now";
    EXPECT_LE(t, std::chrono::system_clock::now());
  }
}

TEST(NflogPacket, PrefixTrimAndAction) {
  struct Case {
    const char* prefix;
    const char* reason;
    const char* action;
  } cases[] = {
      {"brx-DROP geoip: ", "brx-DROP geoip", "DROP"},
      {"brx-DNAT published: ", "brx-DNAT published", "DNAT"},
      {"brx-DROP auto-block syn-flood: ", "brx-DROP auto-block syn-flood", "auto-block"},
      {"brx-AUTO-BLOCK syn-flood:: \0: ", "brx-AUTO-BLOCK syn-flood", "auto-block"},
      {"brx-accept lan: ", "brx-accept lan", "ACCEPT"},
      {"", "", "DROP"},
      {"something else", "something else", "DROP"},
  };
  for (const auto& c : cases) {
    Buf m = Packet(IPv4(17, "192.0.2.1", "192.0.2.2", 5, 6), c.prefix);
    auto r = decodeNflogPacket(Buf(m.begin() + 20, m.end()));
    ASSERT_TRUE(r) << c.prefix;
    EXPECT_EQ(r->Reason, c.reason);
    EXPECT_EQ(r->Action, c.action) << c.prefix;
  }
}

TEST(NflogPayload, IPv4) {
  TrafficRow r;
  // DF alone is not a fragment, so ports are read.
  ASSERT_TRUE(decodeIPPayload(IPv4(17, "10.1.2.3", "10.3.2.1", 4000, 53, 0x4000 /* DF only */), r));
  EXPECT_EQ(r.SrcPort, 4000);
  r = {};
  // A nonzero fragment offset means no transport header: addresses and protocol stay, ports are 0.
  ASSERT_TRUE(decodeIPPayload(IPv4(17, "10.1.2.3", "10.3.2.1", 4000, 53, 0x00b9 /* a later fragment */), r));
  EXPECT_EQ(r.SrcIP, "10.1.2.3");
  EXPECT_EQ(r.DstIP, "10.3.2.1");
  EXPECT_EQ(r.Proto, "UDP");
  EXPECT_EQ(r.SrcPort, 0);
  EXPECT_EQ(r.DstPort, 0);
  r = {};
  ASSERT_TRUE(decodeIPPayload(IPv4(41, "10.1.2.3", "10.3.2.1", 1, 2), r));
  EXPECT_EQ(r.Proto, "PROTO-41");
  EXPECT_EQ(r.SrcPort, 0);

  Buf header = IPv4(6, "10.1.2.3", "10.3.2.1", 1, 2);
  // Keeps 2 of the 4 port bytes; the packet is accepted without ports.
  header.resize(22);  // ports cut short
  r = {};
  ASSERT_TRUE(decodeIPPayload(header, r));
  EXPECT_EQ(r.SrcPort, 0);

  struct Bad {
    const char* name;
    Buf p;
  } bad[] = {
      {"empty", {}},
      {"short", Buf(19, 0x45)},
      {"header length below 20", [] { Buf b = IPv4(6, "1.1.1.1", "2.2.2.2", 1, 2); b[0] = 0x44; return b; }()},
      {"header length past the end", [] { Buf b = IPv4(6, "1.1.1.1", "2.2.2.2", 1, 2); b[0] = 0x4f; return b; }()},
      {"version 5", [] { Buf b = IPv4(6, "1.1.1.1", "2.2.2.2", 1, 2); b[0] = 0x55; return b; }()},
      {"short IPv6", Buf(39, 0x60)},
  };
  for (const auto& c : bad) {
    TrafficRow x;
    EXPECT_FALSE(decodeIPPayload(c.p, x)) << c.name;
  }
}

TEST(NflogPayload, IPv6ExtensionHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> chain;
    const char* proto;
    int64_t sport;
  } cases[] = {
      {"plain TCP", {}, "TCP", 1111},
      {"hop-by-hop and routing", {0, 43}, "TCP", 1111},
      {"three headers", {0, 43, 60}, "TCP", 1111},
      {"four headers stop the walk", {0, 43, 60, 60}, "TCP", 0},
      {"five headers", {0, 43, 60, 60, 43}, "PROTO-43", 0},
      {"fragment header is not walked", {44}, "PROTO-44", 0},
  };
  for (const auto& c : cases) {
    TrafficRow r;
    ASSERT_TRUE(decodeIPPayload(IPv6(c.chain, 6, "2001:db8::1", "2001:db8::2", 1111, 2222), r)) << c.name;
    EXPECT_EQ(r.Proto, c.proto) << c.name;
    EXPECT_EQ(r.SrcPort, c.sport) << c.name;
    EXPECT_EQ(r.SrcIP, "2001:db8::1");
  }
  // An extension header cut short fails the packet; one that ends exactly at the end has no ports.
  Buf cut = IPv6({0}, 6, "::1", "::2", 1, 2);
  // One byte into the 8-byte extension header: the header itself is cut, so decoding fails.
  cut.resize(41);
  TrafficRow r;
  EXPECT_FALSE(decodeIPPayload(cut, r));
  Buf end = IPv6({0}, 6, "::1", "::2", 1, 2);
  // 40 + 8 bytes ends right after the extension header, so the protocol is known but no ports
  // follow.
  end.resize(48);
  r = {};
  ASSERT_TRUE(decodeIPPayload(end, r));
  EXPECT_EQ(r.Proto, "TCP");
  EXPECT_EQ(r.SrcPort, 0);
  // A header length that points far past the payload.
  Buf huge = IPv6({60}, 17, "::1", "::2", 1, 2);
  // Byte 41 is the first extension header's length field; 255 puts the next header far past the
  // 56-byte payload, so UDP is reported without ports.
  huge[41] = 255;
  r = {};
  ASSERT_TRUE(decodeIPPayload(huge, r));
  EXPECT_EQ(r.Proto, "UDP");
  EXPECT_EQ(r.SrcPort, 0);
}

TEST(NflogPayload, IPv6Text) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"}, {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"}, {"::1", "::1"}, {"fe80::", "fe80::"}, {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::102:304", "::102:304"}, {"2001:DB8::ABCD", "2001:db8::abcd"}, {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
  };
  for (const auto& c : cases) {
    uint8_t b[16];
    ASSERT_EQ(inet_pton(AF_INET6, c.in, b), 1) << c.in;
    EXPECT_EQ(formatIPv6(b), c.want) << c.in;
  }
}

TEST(NflogLine, KernelLines) {
  // The trailing carriage return is dropped and, unlike the netlink path, the reason keeps its
  // colon.
  auto r = ParseNflogLine(
      "Mar  1 07:05:09 fw kernel: brx-DROP geoip: IN=wan0 OUT= MAC=aa SRC=203.0.113.7 DST=198.51.100.2 LEN=60 "
      "PROTO=TCP SPT=1234 DPT=22 WINDOW=64240\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Reason, "brx-DROP geoip:");
  EXPECT_EQ(r->Action, "DROP");
  EXPECT_EQ(r->SrcIP, "203.0.113.7");
  EXPECT_EQ(r->DstIP, "198.51.100.2");
  EXPECT_EQ(r->Proto, "TCP");
  EXPECT_EQ(r->SrcPort, 1234);
  EXPECT_EQ(r->DstPort, 22);

  struct Case {
    const char* line;
    bool ok;
    const char* action;
    int64_t dport;
  } cases[] = {
      {"kernel: brx-DNAT published: IN=wan0 SRC=1.1.1.1 DST=2.2.2.2 DPT=x", true, "DNAT", 0},
      {"brx-AUTO-BLOCK syn-flood: IN=wan0 SRC=1.1.1.1 DST=2.2.2.2 DPT=80 DPT=81", true, "auto-block", 81},
      {"brx-ACCEPT drop-list: IN=lan0 SRC=1.1.1.1 DST=2.2.2.2", true, "ACCEPT", 0},
      {"no prefix SRC=1.1.1.1 DST=2.2.2.2", true, "DROP", 0},
      {"kernel: x: IN=wan0 SRC= DST=2.2.2.2", false, "", 0},
      {"kernel: x: IN=wan0 SRC=1.1.1.1", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto p = ParseNflogLine(c.line);
    ASSERT_EQ(p.has_value(), c.ok) << c.line;
    if (!p) continue;
    EXPECT_EQ(p->Action, c.action) << c.line;
    EXPECT_EQ(p->DstPort, c.dport) << c.line;
  }
}

TEST(NflogProto, Names) {
  std::pair<int, const char*> cases[] = {{1, "ICMP"}, {6, "TCP"},    {17, "UDP"},     {47, "GRE"},
                                         {50, "ESP"}, {58, "ICMPv6"}, {132, "SCTP"}, {255, "PROTO-255"}};
  for (auto [n, name] : cases) EXPECT_EQ(protoName(n), name);
}

}  // namespace
}  // namespace brx::logstore
