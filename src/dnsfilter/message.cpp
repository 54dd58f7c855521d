#include "dnsfilter/message.h"

#include <algorithm>
#include <optional>
#include <utility>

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

// The end of the name at p: past its zero byte or its compression pointer (never followed).
std::optional<size_t> SkipName(ByteView m, size_t p) {
  while (p < m.size()) {
    const uint8_t len = m[p];
    if (len == 0) return p + 1;
    if ((len & 0xc0) == 0xc0) return p + 2 <= m.size() ? std::optional<size_t>(p + 2) : std::nullopt;
    if (len > kMaxLabelLen) return std::nullopt;
    p += 1 + static_cast<size_t>(len);
  }
  return std::nullopt;
}

// One resource record from p: where its fixed part (type, class, TTL, length) starts and
// where the record ends.
struct RecordAt {
  size_t fixed = 0, end = 0;
};
std::optional<RecordAt> SkipRecord(ByteView m, size_t p) {
  const auto name = SkipName(m, p);
  if (!name || *name + 10 > m.size()) return std::nullopt;
  const size_t end = *name + 10 + Be16(m, *name + 8);
  if (end > m.size()) return std::nullopt;
  return RecordAt{*name, end};
}

// Where the question section ends, and the first EDNS record among the additional ones
// (start and end); nothing when the message cannot be walked that far.
struct Sections {
  size_t questions_end = 0;
  std::optional<std::pair<size_t, size_t>> opt;
};
std::optional<Sections> WalkSections(ByteView m) {
  if (m.size() < kHeaderLen) return std::nullopt;
  Sections s;
  size_t p = kHeaderLen;
  for (uint16_t i = 0, n = Be16(m, 4); i < n; ++i) {
    const auto name = SkipName(m, p);
    if (!name || *name + 4 > m.size()) return std::nullopt;
    p = *name + 4;
  }
  s.questions_end = p;
  const size_t before_additional = size_t{Be16(m, 6)} + Be16(m, 8);
  const size_t total = before_additional + Be16(m, 10);
  for (size_t i = 0; i < total; ++i) {
    const auto rr = SkipRecord(m, p);
    if (!rr) return std::nullopt;
    if (i >= before_additional && !s.opt && Be16(m, rr->fixed) == kTypeOPT) s.opt.emplace(p, rr->end);
    p = rr->end;
  }
  return s;
}

}  // namespace

size_t UdpReplyLimit(ByteView query) {
  const auto s = WalkSections(query);
  if (!s || !s->opt) return kMinUdpPayload;
  const auto fixed = SkipName(query, s->opt->first);
  return std::max<size_t>(kMinUdpPayload, Be16(query, *fixed + 2));  // the class holds the size
}

void FitUdpReply(Bytes& reply, size_t limit) {
  if (reply.size() <= limit) return;
  const auto s = WalkSections(reply);
  Bytes cut;
  if (s) {
    cut.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(s->questions_end));
  } else {
    // Records past the question that cannot be walked: the question itself may still be.
    cut.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(std::min(reply.size(), kHeaderLen)));
    PutBe16(cut, 4, 0);
    if (QuestionCount(reply) == 1) {
      if (const auto name = SkipName(reply, kHeaderLen); name && *name + 4 <= reply.size()) {
        cut.assign(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(*name + 4));
      }
    }
  }
  cut[2] |= 0x02;  // TC
  PutBe16(cut, 6, 0);
  PutBe16(cut, 8, 0);
  PutBe16(cut, 10, 0);
  if (s && s->opt) {
    const auto [from, to] = *s->opt;
    const size_t rdata = *SkipName(reply, from) + 10;
    // The whole record when it fits, else its fixed part with no options: the client still
    // learns the extended code, version and flags.
    const size_t keep = cut.size() + (to - from) <= limit ? to : rdata;
    if (cut.size() + (keep - from) <= limit) {
      cut.insert(cut.end(), reply.begin() + static_cast<std::ptrdiff_t>(from),
                 reply.begin() + static_cast<std::ptrdiff_t>(keep));
      if (keep == rdata) PutBe16(cut, cut.size() - 2, 0);
      PutBe16(cut, 10, 1);
    }
  }
  reply = std::move(cut);
}

uint16_t MessageID(ByteView msg) { return msg.size() >= 2 ? Be16(msg, 0) : 0; }
uint16_t QuestionCount(ByteView msg) { return msg.size() >= kHeaderLen ? Be16(msg, 4) : 0; }
bool IsResponse(ByteView msg) { return msg.size() >= 3 && (msg[2] & 0x80) != 0; }

namespace {

// Bytes that leave a name's text the canonical spelling of its labels: letters (lower-cased
// as they are read), digits, '-' and '_'. Anything else (a dot or a blank inside a label,
// say) and the set is asked the slow way.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  t['-'] = t['_'] = true;
  return t;
}();

}  // namespace

bool ParseQuestionInto(ByteView msg, Question& out, dnsset::SuffixHashes* hashes) {
  out.name.clear();
  if (hashes) hashes->Clear();
  if (msg.size() < kHeaderLen || QuestionCount(msg) == 0) return false;
  // The name's text is written here and copied out once: no growth checks per byte.
  char text[kMaxNameWire];
  size_t n = 0;
  bool plain = true;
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
    if (n > 0) {
      text[n++] = '.';
      if (hashes) hashes->Byte('.');
    }
    if (hashes) hashes->Label();
    for (size_t i = p + 1; i < p + 1 + len; ++i) {
      const char c = LowerASCII(static_cast<char>(msg[i]));
      plain &= kPlainByte[msg[i]];
      text[n++] = c;
      if (hashes) hashes->Byte(static_cast<unsigned char>(c));
    }
    p += 1 + len;
  }
  // p is the zero byte; type and class follow.
  if (p + 1 + 4 > msg.size()) return false;
  out.name.assign(text, n);
  if (hashes && !plain) hashes->NotPlain();
  out.type = Be16(msg, p + 1);
  out.qclass = Be16(msg, p + 3);
  return true;
}

bool ParseQuestionInto(ByteView msg, Question& out) { return ParseQuestionInto(msg, out, nullptr); }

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
