/*
 * Turns one incoming message into a verdict. Short messages and responses are dropped, anything
 * without exactly one readable question gets FORMERR, and the rest is blocked or forwarded by the
 * domain set.
 */
#include "dnsfilter/query.h"

namespace brx::dnsfilter {

Verdict ClassifyInto(ByteView msg, const dnsset::Set* set, Question& q) {
  if (msg.size() < kHeaderLen || IsResponse(msg)) return Verdict::kDrop;
  if (QuestionCount(msg) != 1 || !ParseQuestionInto(msg, q)) return Verdict::kFormErr;
  return set && set->Blocked(q.name) ? Verdict::kBlock : Verdict::kForward;
}

Verdict ClassifyInto(ByteView msg, const dnsset::Set::Reader* set, Question& q, dnsset::SuffixHashes& hashes,
                     dnsset::Match& match) {
  if (msg.size() < kHeaderLen || IsResponse(msg)) return Verdict::kDrop;
  // Suffix hashes are gathered only when a reader exists, so a null set costs nothing extra per
  // query.
  if (QuestionCount(msg) != 1 || !ParseQuestionInto(msg, q, set ? &hashes : nullptr)) return Verdict::kFormErr;
  if (!set) return Verdict::kForward;
  match = set->Lookup(q.name, hashes);
  return match.blocked ? Verdict::kBlock : Verdict::kForward;
}

Classified Classify(ByteView msg, const dnsset::Set* set) {
  Classified out;
  out.verdict = ClassifyInto(msg, set, out.question);
  if (out.verdict != Verdict::kBlock && out.verdict != Verdict::kForward) out.question = Question{};
  return out;
}

}  // namespace brx::dnsfilter
