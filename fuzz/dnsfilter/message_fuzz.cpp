// Feeds arbitrary bytes through everything the forwarder does with a client's message and
// an upstream's answer, checking the invariants the replies must keep.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dnsfilter/message.h"
#include "dnsfilter/query.h"
#include "dnsset/set.h"

using namespace brx::dnsfilter;

namespace {

const brx::dnsset::Set& Blocklist() {
  static brx::dnsset::Set* set = [] {
    auto* s = new brx::dnsset::Set();
    s->Build(std::vector<std::string>{"example.com", "a", "ads.test", "x.y.z"});
    return s;
  }();
  return *set;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Header, the longest name, type and class, one A record.
constexpr size_t kMaxAnswer = kHeaderLen + kMaxNameWire + 4 + 16;

void CheckReply(ByteView query, const Bytes& reply, size_t extra) {
  Check(reply.size() >= kHeaderLen);
  Check(reply.size() <= std::max(query.size(), kHeaderLen) + extra);
  // Whatever came in, an answer we build fits a datagram and a 2-byte TCP frame.
  Check(reply.size() <= kMaxAnswer);
  Check(reply.size() <= kMaxTcpMessage);
  Check(reply[0] == query[0] && reply[1] == query[1]);
  Check((reply[2] & 0x80) != 0);
}

}  // namespace

// TCP queries reach 65,535 bytes: let the fuzzer make inputs that long unless told otherwise.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::string((*argv)[i]).rfind("-max_len=", 0) == 0) return 0;
  static std::vector<char*> args;
  static char maxLen[] = "-max_len=65536";
  args.assign(*argv, *argv + *argc);
  args.push_back(maxLen);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView msg(data, size);
  const Classified c = Classify(msg, &Blocklist());
  switch (c.verdict) {
    case Verdict::kDrop:
      Check(size < kHeaderLen || IsResponse(msg));
      break;
    case Verdict::kFormErr:
      CheckReply(msg, FormErr(msg), 0);
      break;
    case Verdict::kBlock:
    case Verdict::kForward: {
      Check(QuestionCount(msg) == 1);
      Check(c.question.name.size() < kMaxNameWire);
      for (const auto& addr : {std::optional<std::array<uint8_t, 4>>{}, std::optional<std::array<uint8_t, 4>>{{1, 2, 3, 4}}})
        CheckReply(msg, BlockAnswer(msg, c.question.type, addr), 16);
      CheckReply(msg, RespHeader(msg, kRcodeServFail, 0), 0);
      // The query must answer itself once turned into a response with the same question.
      Bytes echo(data, data + size);
      echo[2] |= 0x80;
      Check(AnswersQuery(msg, c.question, echo));
      break;
    }
  }
  // Also read the bytes as an upstream's answer to a fixed query.
  static const Bytes kQuery = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0,
                               7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  static const Question kAsked = *ParseQuestion(kQuery);
  (void)AnswersQuery(kQuery, kAsked, msg);
  if (size >= kHeaderLen) (void)RespHeader(msg, kRcodeNXDomain, 0);
  return 0;
}
