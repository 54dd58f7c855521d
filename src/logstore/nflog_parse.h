// Decoding of what the kernel's NFLOG netlink group delivers, and of the kernel's text log
// lines the fallback file holds. Every reader here is bounds-checked: a truncated or
// malformed message is skipped, never read past its end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logstore/store.h"

namespace brx::logstore {

inline constexpr uint16_t kNflogMsgPacket = 0x0400;  // subsystem 4, packet
inline constexpr uint16_t kNflogMsgConfig = 0x0401;  // subsystem 4, config
inline constexpr uint16_t kNlmsgError = 2;
inline constexpr size_t kNlmsgHeaderLen = 16;
inline constexpr size_t kNfgenHeaderLen = 4;

inline constexpr uint16_t kNfulaTimestamp = 3;
inline constexpr uint16_t kNfulaPayload = 9;
inline constexpr uint16_t kNfulaPrefix = 10;

using Bytes = std::span<const uint8_t>;

// One netlink message of a datagram: its header fields and the whole message (header
// included).
struct NetlinkMsg {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  Bytes msg;
};

// Walks the messages of one datagram in order, calling fn for each; false when a message
// length was below the header or beyond the datagram (the messages before it were seen).
bool walkNetlink(Bytes datagram, const std::function<void(const NetlinkMsg&)>& fn);

// The last packets a reader handed over, each as the kernel described it (its timestamp,
// prefix and payload), so that one packet delivered twice becomes one row. A packet without
// a kernel timestamp is never taken for a repeat: two real packets may carry the same bytes.
class RecentPackets {
 public:
  static constexpr std::size_t kRemembered = 64;
  // True when attrs (a logged packet's, as decodeNflogPacket takes them) repeat one of the
  // last kRemembered packets; otherwise they are remembered.
  bool Repeat(Bytes attrs);

 private:
  std::array<std::string, kRemembered> last_;
  std::size_t next_ = 0;
};

// Every logged packet of a datagram that decodes, in order; other messages are skipped, and
// with recent given, so are repeats of the packets it remembers.
std::vector<TrafficRow> parseNflogBatch(Bytes datagram, RecentPackets* recent = nullptr);
// One logged packet from its attributes (the bytes after the netfilter header); nullopt
// when its payload is not an IP packet.
std::optional<TrafficRow> decodeNflogPacket(Bytes attrs);
// The action a rule's prefix names: "DNAT", "auto-block", "DROP" or "ACCEPT".
std::string actionFromReason(std::string_view reason);
// Fills addresses, protocol and ports from a packet starting at its network header.
bool decodeIPPayload(Bytes payload, TrafficRow& row);
// "TCP", "UDP", ... or "PROTO-<n>".
std::string protoName(int proto);
// IPv6 text in the compressed canonical form; an IPv4-mapped address in dotted form.
std::string formatIPv6(const uint8_t* b16);

// One kernel log line ("... kernel: brx-DROP geoip: IN=wan0 OUT= SRC=... DST=..."); nullopt
// when the line is not a packet-log line.
std::optional<TrafficRow> ParseNflogLine(std::string_view line);

}  // namespace brx::logstore
