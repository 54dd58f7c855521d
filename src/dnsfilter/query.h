// What the forwarder does with one incoming message, decided before any socket is touched.
#pragma once

#include "dnsfilter/message.h"
#include "dnsset/set.h"

namespace brx::dnsfilter {

enum class Verdict {
  kDrop,     // too short to answer, or itself a response (answering those can loop)
  kFormErr,  // not exactly one readable question: never forwarded, so never unfiltered
  kBlock,    // the question name is in the domain set
  kForward,  // everything else goes upstream unchanged
};

struct Classified {
  Verdict verdict = Verdict::kDrop;
  Question question;  // set for kBlock and kForward
};

// set may be null: then nothing is blocked.
Classified Classify(ByteView msg, const dnsset::Set* set);
// The same, reading the question into q (kept for kBlock and kForward) without allocating.
Verdict ClassifyInto(ByteView msg, const dnsset::Set* set, Question& q);
// The same through a reader of the set (null: nothing blocked), reading the name and its
// suffix hashes in one pass; match gets what the set found for a blocked name.
Verdict ClassifyInto(ByteView msg, const dnsset::Set::Reader* set, Question& q, dnsset::SuffixHashes& hashes,
                     dnsset::Match& match);

}  // namespace brx::dnsfilter
