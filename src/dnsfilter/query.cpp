#include "dnsfilter/query.h"

namespace brx::dnsfilter {

Classified Classify(ByteView msg, const dnsset::Set* set) {
  Classified out;
  if (msg.size() < kHeaderLen || IsResponse(msg)) return out;
  auto q = QuestionCount(msg) == 1 ? ParseQuestion(msg) : std::nullopt;
  if (!q) {
    out.verdict = Verdict::kFormErr;
    return out;
  }
  out.verdict = set && set->Blocked(q->name) ? Verdict::kBlock : Verdict::kForward;
  out.question = std::move(*q);
  return out;
}

}  // namespace brx::dnsfilter
