#include "dnsfilter/message.h"

#include <algorithm>

#include "common/strings.h"

namespace brx::dnsfilter {

namespace {

inline uint16_t Be16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

inline void PutBe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

// Where the copy of header plus first question ends: 4 bytes past the name's zero byte, 2
// bytes past a pointer or extended label, or the whole query when the name runs off the end;
// never past the end.
size_t QuestionEnd(ByteView q) {
  size_t p = kHeaderLen;
  while (p < q.size()) {
    const uint8_t len = q[p];
    if (len == 0) return std::min(p + 1 + 4, q.size());
    if (len >= 64) return std::min(p + 2, q.size());
    p += 1 + static_cast<size_t>(len);
  }
  return q.size();
}

}  // namespace

uint16_t MessageID(ByteView msg) { return msg.size() >= 2 ? Be16(msg, 0) : 0; }
uint16_t QuestionCount(ByteView msg) { return msg.size() >= kHeaderLen ? Be16(msg, 4) : 0; }
bool IsResponse(ByteView msg) { return msg.size() >= 3 && (msg[2] & 0x80) != 0; }

bool ParseQuestionInto(ByteView msg, Question& out) {
  out.name.clear();
  if (msg.size() < kHeaderLen || QuestionCount(msg) == 0) return false;
  size_t p = kHeaderLen;
  for (;;) {
    if (p >= msg.size()) return false;
    const uint8_t len = msg[p];
    if (len == 0) break;
    if (len > kMaxLabelLen) return false;
    if (p + 1 + len > msg.size()) return false;
    // Room for this label and at least the final zero: a longer name is no DNS name, and
    // echoing it would make a reply of any size.
    if (p + 1 + len + 1 - kHeaderLen > kMaxNameWire) return false;
    if (!out.name.empty()) out.name.push_back('.');
    for (size_t i = p + 1; i < p + 1 + len; ++i) {
      out.name.push_back(LowerASCII(static_cast<char>(msg[i])));
    }
    p += 1 + len;
  }
  // p is the zero byte; type and class follow.
  if (p + 1 + 4 > msg.size()) return false;
  out.type = Be16(msg, p + 1);
  out.qclass = Be16(msg, p + 3);
  return true;
}

std::optional<Question> ParseQuestion(ByteView msg) {
  Question q;
  if (!ParseQuestionInto(msg, q)) return std::nullopt;
  return q;
}

void RespHeaderInto(Bytes& out, ByteView query, uint8_t rcode, uint16_t ancount) {
  out.assign(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(QuestionEnd(query)));
  out.resize(std::max(out.size(), kHeaderLen));  // callers pass full headers; never write past
  out[2] = 0x81;
  out[3] = static_cast<uint8_t>(0x80 | (rcode & 0x0f));
  PutBe16(out, 6, ancount);
  PutBe16(out, 8, 0);
  PutBe16(out, 10, 0);
}

Bytes RespHeader(ByteView query, uint8_t rcode, uint16_t ancount) {
  Bytes out;
  RespHeaderInto(out, query, rcode, ancount);
  return out;
}

namespace {

void AnswerAInto(Bytes& out, ByteView query, std::array<uint8_t, 4> addr) {
  RespHeaderInto(out, query, kRcodeNoError, 1);
  const uint8_t rr[] = {0xc0, 0x0c,                               // name: pointer to the question
                        0x00, 0x01, 0x00, 0x01,                   // type A, class IN
                        0x00, 0x00, 0x00, static_cast<uint8_t>(kBlockTTL),  // TTL
                        0x00, 0x04, addr[0], addr[1], addr[2], addr[3]};
  out.insert(out.end(), std::begin(rr), std::end(rr));
}

}  // namespace

Bytes AnswerA(ByteView query, std::array<uint8_t, 4> addr) {
  Bytes out;
  AnswerAInto(out, query, addr);
  return out;
}

void BlockAnswerInto(Bytes& out, ByteView query, uint16_t qtype, const std::optional<std::array<uint8_t, 4>>& addr) {
  if (!addr) return RespHeaderInto(out, query, kRcodeNXDomain, 0);
  if (qtype == kTypeA) return AnswerAInto(out, query, *addr);
  RespHeaderInto(out, query, kRcodeNoError, 0);
}

Bytes BlockAnswer(ByteView query, uint16_t qtype, const std::optional<std::array<uint8_t, 4>>& addr) {
  Bytes out;
  BlockAnswerInto(out, query, qtype, addr);
  return out;
}

void FormErrInto(Bytes& out, ByteView query) {
  out.assign(kHeaderLen, 0);
  std::copy_n(query.begin(), std::min(query.size(), size_t{4}), out.begin());
  // Keep the opcode and RD bit the client sent; mark it a response with recursion available.
  out[2] = static_cast<uint8_t>(0x80 | (out[2] & 0x79));
  out[3] = static_cast<uint8_t>(0x80 | kRcodeFormErr);
}

Bytes FormErr(ByteView query) {
  Bytes out;
  FormErrInto(out, query);
  return out;
}

bool AnswersQuery(ByteView query, const Question& asked, ByteView reply) {
  if (reply.size() < kHeaderLen || query.size() < 2) return false;
  if (MessageID(reply) != MessageID(query) || !IsResponse(reply) || QuestionCount(reply) != 1) return false;
  const auto got = ParseQuestion(reply);
  return got && got->type == asked.type && got->qclass == asked.qclass && got->name == asked.name;
}

}  // namespace brx::dnsfilter
