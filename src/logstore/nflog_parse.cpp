/*
 * Decodes NFLOG netlink datagrams and kernel log text lines into TrafficRow values. walkNetlink
 * splits a datagram into messages, parseNflogBatch keeps the packet messages, and
 * decodeNflogPacket reads their attributes through forEachAttr before decodeIPPayload fills
 * addresses, protocol and ports from the IPv4 or IPv6 header. RecentPackets::Repeat keeps a ring
 * of keys built from stamp, prefix and payload, so a packet delivered twice yields one row.
 * ParseNflogLine serves the text fallback, reading key=value fields.
 */
#include "logstore/nflog_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/strings.h"

namespace brx::logstore {

namespace {

// Netlink message and attribute headers are in host byte order; memcpy reads them at any
// alignment.
uint16_t u16host(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t u32host(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// Packet header fields and the NFLOG timestamp are big-endian.
uint16_t u16be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t u64be(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Netlink messages and attributes are padded to 4 bytes, so 5 becomes 8 and 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Later stamps (past the year 2255) would overflow the nanosecond clock; such a packet is
// timed at its arrival like one without a stamp.
constexpr int64_t kMaxUnixSeconds = 9000000000;

SysTime nowUTC() { return std::chrono::system_clock::now(); }

std::string ipv4Text(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

bool hasPorts(int proto) { return proto == 6 || proto == 17 || proto == 132; }

void readPorts(Bytes p, size_t off, TrafficRow& row) {
  // Tested in two steps so that an offset past the end cannot underflow size minus off; the ports
  // are the first 4 bytes of the TCP, UDP or SCTP header.
  if (p.size() < off || p.size() - off < 4) return;
  row.SrcPort = u16be(p.data() + off);
  row.DstPort = u16be(p.data() + off + 2);
}

// A decimal with an optional sign; 0 when it does not read or does not fit.
int64_t atoiOrZero(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keeps v * 10 inside int64; "-443" gives -443, "44a" gives 0.
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

// Returns false at the first message whose length is below the header or past the end; messages
// before it have already gone to fn. Trailing bytes shorter than a header end the walk with true.
bool walkNetlink(Bytes d, const std::function<void(const NetlinkMsg&)>& fn) {
  size_t off = 0;
  while (off <= d.size() && d.size() - off >= kNlmsgHeaderLen) {
    const uint8_t* p = d.data() + off;
    const size_t rem = d.size() - off;
    const uint32_t len = u32host(p);
    if (len < kNlmsgHeaderLen || len > rem) return false;
    NetlinkMsg m;
    m.type = u16host(p + 4);
    m.flags = u16host(p + 6);
    m.seq = u32host(p + 8);
    m.msg = d.subspan(off, len);
    fn(m);
    // A length of 22 moves on by 24; the off <= size test in the loop covers padding that steps
    // past the end.
    off += align4(len);
  }
  return true;
}

std::vector<TrafficRow> parseNflogBatch(Bytes datagram, RecentPackets* recent) {
  std::vector<TrafficRow> rows;
  // The walk's result is ignored: rows from messages before a malformed one are kept.
  walkNetlink(datagram, [&](const NetlinkMsg& m) {
    const size_t skip = kNlmsgHeaderLen + kNfgenHeaderLen;
    if (m.type != kNflogMsgPacket || m.msg.size() <= skip) return;
    const Bytes attrs = m.msg.subspan(skip);
    // recent may be null, and then no packet is checked for repeats.
    if (auto row = decodeNflogPacket(attrs); row && !(recent && recent->Repeat(attrs))) rows.push_back(std::move(*row));
  });
  return rows;
}

namespace {

// Calls fn(type, value) for each attribute of a logged packet, in order, up to the first
// whose length does not fit.
template <class F>
void forEachAttr(Bytes a, F fn) {
  size_t off = 0;
  while (off <= a.size() && a.size() - off >= 4) {
    const uint8_t* p = a.data() + off;
    const size_t rem = a.size() - off;
    const uint16_t len = u16host(p);
    // The top two bits of an attribute type are flags, masked off so only the type is matched.
    const uint16_t type = u16host(p + 2) & 0x3FFF;
    // A malformed attribute ends the walk; earlier attributes have already been handed to fn.
    if (len < 4 || len > rem) break;
    fn(type, a.subspan(off + 4, len - 4));
    off += align4(len);
  }
}

// The time a timestamp attribute holds (seconds and microseconds, big-endian); none when it
// is short, zero or out of range.
std::optional<SysTime> kernelTime(Bytes value) {
  if (value.size() < 16) return std::nullopt;
  const auto sec = static_cast<int64_t>(u64be(value.data()));
  const uint64_t usec = u64be(value.data() + 8);
  // A zero or negative second count is treated as no stamp.
  if (sec <= 0 || sec > kMaxUnixSeconds || usec >= 1000000000ull) return std::nullopt;
  return SysTime{} + std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

}  // namespace

bool RecentPackets::Repeat(Bytes attrs) {
  Bytes stamp, prefix, payload;
  forEachAttr(attrs, [&](uint16_t type, Bytes value) {
    if (type == kNfulaTimestamp) stamp = value;
    else if (type == kNfulaPrefix) prefix = value;
    else if (type == kNfulaPayload) payload = value;
  });
  // Without a usable stamp the key could not tell two packets apart, so such a packet never counts
  // as a repeat.
  if (!kernelTime(stamp)) return false;
  std::string key;
  key.reserve(16 + 2 + prefix.size() + payload.size());
  key.append(reinterpret_cast<const char*>(stamp.data()), 16);
  // The prefix's length first, so that no split of the same bytes between prefix and payload
  // makes the same key.
  key.push_back(static_cast<char>(prefix.size() >> 8));
  key.push_back(static_cast<char>(prefix.size()));
  key.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  key.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Linear search over the remembered keys; on a miss the key replaces the oldest slot and next_
  // wraps after kRemembered.
  if (std::find(last_.begin(), last_.end(), key) != last_.end()) return true;
  last_[next_] = std::move(key);
  next_ = (next_ + 1) % kRemembered;
  return false;
}

std::optional<TrafficRow> decodeNflogPacket(Bytes a) {
  TrafficRow row;
  // Arrival time, replaced below when the kernel stamp is usable.
  row.TsUTC = nowUTC();
  row.Action = "DROP";
  Bytes payload;
  forEachAttr(a, [&](uint16_t type, Bytes value) {
    switch (type) {
      case kNfulaTimestamp:
        if (auto t = kernelTime(value)) row.TsUTC = *t;
        break;
      case kNfulaPayload:
        payload = value;
        break;
      case kNfulaPrefix: {
        std::string_view s(reinterpret_cast<const char*>(value.data()), value.size());
        while (!s.empty() && (s.back() == '\0' || s.back() == ' ' || s.back() == ':')) s.remove_suffix(1);
        row.Reason = std::string(s);
        break;
      }
      default:
        break;
    }
  });
  // Replaces the "DROP" set above; the prefix alone decides.
  row.Action = actionFromReason(row.Reason);
  // A packet without a decodable IP header gives no row.
  if (!decodeIPPayload(payload, row)) return std::nullopt;
  return row;
}

std::string actionFromReason(std::string_view reason) {
  const std::string u = ToUpperASCII(reason);
  // Checked in order, so "DNAT-DROP" gives DNAT and "AUTO-DROP" gives auto-block; a reason
  // matching nothing, or empty, gives DROP.
  if (u.find("DNAT") != std::string::npos) return "DNAT";
  if (u.find("AUTO") != std::string::npos) return "auto-block";  // "AUTO-BLOCK" included
  if (u.find("DROP") != std::string::npos) return "DROP";
  if (u.find("ACCEPT") != std::string::npos) return "ACCEPT";
  return "DROP";
}

std::string protoName(int proto) {
  switch (proto) {
    case 1: return "ICMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 47: return "GRE";
    case 50: return "ESP";
    case 58: return "ICMPv6";
    case 132: return "SCTP";
    default: return fmt::format("PROTO-{}", proto);
  }
}

std::string formatIPv6(const uint8_t* b) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return ipv4Text(b + 12);
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = u16be(b + 2 * i);
  // The longest run of at least two zero groups (the first of equals) becomes "::".
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strict > keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
    if (j - i > bestLen && j - i >= 2) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    // A colon separates groups, except right after "::", which already ends in one.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", w[i]);
  }
  return out;
}

bool decodeIPPayload(Bytes p, TrafficRow& row) {
  if (p.empty()) return false;
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return false;
    // IHL counts 32-bit words: 5 gives 20 bytes.
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (ihl < 20 || ihl > p.size()) return false;
    row.SrcIP = ipv4Text(p.data() + 12);
    row.DstIP = ipv4Text(p.data() + 16);
    const int proto = p[9];
    row.Proto = protoName(proto);
    // A nonzero fragment offset means this fragment carries no transport header, so its bytes are
    // not ports.
    const bool laterFragment = (u16be(p.data() + 6) & 0x1FFF) != 0;
    if (!laterFragment && hasPorts(proto)) readPorts(p, ihl, row);
    return true;
  }
  if (version == 6) {
    if (p.size() < 40) return false;
    row.SrcIP = formatIPv6(p.data() + 8);
    row.DstIP = formatIPv6(p.data() + 24);
    int next = p[6];
    size_t off = 40;
    int skipped = 0;
    // Hop-by-hop (0), routing (43) and destination options (60) headers are skipped, up to four; a
    // length byte of 1 means 16 bytes.
    for (; skipped < 4 && (next == 0 || next == 43 || next == 60); ++skipped) {
      // Two bytes are needed: the next header type and the length.
      if (off > p.size() || p.size() - off < 2) return false;
      next = p[off];
      off += static_cast<size_t>(p[off + 1]) * 8 + 8;
    }
    row.Proto = protoName(next);
    if (skipped == 4) return true;  // the walk stops here; ports stay unknown
    // An extension header's stated length can run past the captured bytes; ports then stay unset.
    if (off >= p.size()) return true;
    if (hasPorts(next)) readPorts(p, off, row);
    return true;
  }
  return false;
}

std::optional<TrafficRow> ParseNflogLine(std::string_view line) {
  if (line.find("SRC=") == std::string_view::npos || line.find("DST=") == std::string_view::npos)
    return std::nullopt;
  TrafficRow row;
  row.TsUTC = nowUTC();
  row.Action = "DROP";
  // The reason is the text before "IN=", after "kernel:" when present: "Jan kernel: BLOCK IN=eth0"
  // gives "BLOCK".
  if (auto in = line.find("IN="); in != std::string_view::npos) {
    std::string_view before = line.substr(0, in);
    if (auto k = before.find("kernel:"); k != std::string_view::npos) before = before.substr(k + 7);
    row.Reason = std::string(TrimSpace(before));
  }
  const std::string u = ToUpperASCII(row.Reason);
  // Unlike actionFromReason, ACCEPT is tested before DROP here, so "ACCEPT-DROP" gives ACCEPT; no
  // match leaves DROP.
  if (u.find("DNAT") != std::string::npos)
    row.Action = "DNAT";
  else if (u.find("AUTO") != std::string::npos)
    row.Action = "auto-block";
  else if (u.find("ACCEPT") != std::string::npos)
    row.Action = "ACCEPT";
  else if (u.find("DROP") != std::string::npos)
    row.Action = "DROP";

  // Fields split on ASCII whitespace; fields without '=' are skipped and a repeated key overwrites
  // the earlier value.
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsASCIISpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !IsASCIISpace(line[j])) ++j;
    std::string_view field = line.substr(i, j - i);
    i = j;
    auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = field.substr(0, eq), val = field.substr(eq + 1);
    if (key == "SRC")
      row.SrcIP = std::string(val);
    else if (key == "DST")
      row.DstIP = std::string(val);
    else if (key == "SPT")
      row.SrcPort = atoiOrZero(val);
    else if (key == "DPT")
      row.DstPort = atoiOrZero(val);
    else if (key == "PROTO")
      row.Proto = std::string(val);
  }
  // SRC= and DST= were found above but may carry empty values.
  if (row.SrcIP.empty() || row.DstIP.empty()) return std::nullopt;
  return row;
}

}  // namespace brx::logstore
