// The few DNS message operations the forwarder needs: read the first question, build the
// block and error replies by copying the query's header and question, and check that an
// upstream reply answers the query that was sent. Every read is bounds-checked; no name
// compression is ever followed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dnsset/name.h"

namespace brx::dnsfilter {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr size_t kHeaderLen = 12;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint32_t kBlockTTL = 30;
inline constexpr size_t kMaxLabelLen = 63;
inline constexpr size_t kMaxNameWire = 255;  // length bytes, labels and the final zero
inline constexpr size_t kMaxTcpMessage = 65535;  // what a 2-byte length can frame
inline constexpr size_t kMinUdpPayload = 512;    // what every client takes over UDP
inline constexpr uint16_t kTypeOPT = 41;

struct Question {
  std::string name;  // labels joined with ".", ASCII lower-cased, no trailing dot
  uint16_t type = 0;
  uint16_t qclass = 0;
};

// The first question of a message: fails on a message shorter than the header, a question
// count of 0, a compression pointer or extended label in the name, a name longer than
// kMaxNameWire bytes on the wire, or a name, type or class that runs past the end.
std::optional<Question> ParseQuestion(ByteView msg);
// The same into out, reusing its storage: the per-query path allocates nothing.
bool ParseQuestionInto(ByteView msg, Question& out);
// The same gathering, in the same pass, the name's suffix hashes for the domain set.
bool ParseQuestionInto(ByteView msg, Question& out, dnsset::SuffixHashes* hashes);

// Reply to query (at least kHeaderLen bytes) with its header and first question copied, the
// flags set to a recursive response with rcode, the answer count set to ancount and the
// authority and additional counts cleared; everything after the question is dropped.
Bytes RespHeader(ByteView query, uint8_t rcode, uint16_t ancount);

// The reply header with one A record for the question name (TTL 30) holding addr.
Bytes AnswerA(ByteView query, std::array<uint8_t, 4> addr);

// The answer to a blocked query: NXDOMAIN without an address; with one, an A record for
// type A and an empty NOERROR answer for every other type.
Bytes BlockAnswer(ByteView query, uint16_t qtype, const std::optional<std::array<uint8_t, 4>>& addr);

// A bare FORMERR header (no question) for a query too broken to echo.
Bytes FormErr(ByteView query);

// The builders above writing into out (replaced, its capacity kept).
void RespHeaderInto(Bytes& out, ByteView query, uint8_t rcode, uint16_t ancount);
void BlockAnswerInto(Bytes& out, ByteView query, uint16_t qtype, const std::optional<std::array<uint8_t, 4>>& addr);
void FormErrInto(Bytes& out, ByteView query);

// The largest UDP reply the sender of query takes: the payload size of its EDNS record, or
// 512 without one (and for sizes below 512, or a query whose records cannot be walked).
size_t UdpReplyLimit(ByteView query);

// A reply that fits limit stays byte for byte. A longer one becomes its header and question
// with TC set, the answer and authority records dropped, and its EDNS record (without options
// when those do not fit) as the one additional record: the client asks again over TCP.
void FitUdpReply(Bytes& reply, size_t limit);

uint16_t MessageID(ByteView msg);
uint16_t QuestionCount(ByteView msg);
bool IsResponse(ByteView msg);

// True when reply is a response with the query's ID and exactly its question (name
// compared case-insensitively, type and class exactly): anything else may be spoofed.
bool AnswersQuery(ByteView query, const Question& asked, ByteView reply);

}  // namespace brx::dnsfilter
