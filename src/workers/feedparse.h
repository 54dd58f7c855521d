// Feed bodies into blocklist rules: hosts files, adblock lists and plain domain lists all
// become "||domain^" rules (other adblock syntax is kept as written), each rule once, in
// the order of its first line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brx::workers {

// Trimmed, lower-cased, one trailing dot removed; empty unless the result is a name of at
// least two labels made of a-z 0-9 - . _ *.
std::string normDomain(std::string_view text);
// The domain of a plain "||name" or "||name^" line; empty for anything else.
std::string adblockDomain(std::string_view line);

// The rules of one feed, each once, in the order of their first line: one text holding
// them end to end and where each ends, so a list of a million rules costs its bytes and
// about a dozen more a rule, not a string and a set node each.
class FeedRules {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](size_t i) const {
    const uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  // Appends rule unless it is there already; false then.
  bool Add(std::string_view rule);
  void Reserve(size_t textBytes) { text_.reserve(textBytes); }

 private:
  int64_t find(std::string_view rule, uint64_t h) const;
  void place(uint64_t h, uint32_t index);

  std::string text_;
  std::vector<uint32_t> ends_;
  std::vector<uint64_t> slots_;  // the hash's upper half, then the rule's index plus one (0: free)
};

// kind: "hosts", "adblock", or anything else for one domain per line (its last field).
FeedRules parseFeedRules(std::string_view kind, std::string_view body);
// The same as separate strings.
std::vector<std::string> parseFeed(std::string_view kind, std::string_view body);

// The middle of a rule "||x^" whose middle holds none of * / $ | ^; empty otherwise.
std::string_view plainRuleDomain(std::string_view rule);
// True when name has at least two non-empty labels, so a rule for it never covers a whole
// top-level domain ("com", "com.", ".com" do not).
bool belowTopLevel(std::string_view name);

}  // namespace brx::workers
