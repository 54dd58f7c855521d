// Feed bodies into blocklist rules: hosts files, adblock lists and plain domain lists all
// become "||domain^" rules (other adblock syntax is kept as written), each rule once, in
// the order of its first line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brx::workers {

// Trimmed, lower-cased, one trailing dot removed; empty unless the result is a name of at
// least two labels made of a-z 0-9 - . _ *.
std::string normDomain(std::string_view text);
// The domain of a plain "||name" or "||name^" line; empty for anything else.
std::string adblockDomain(std::string_view line);
// kind: "hosts", "adblock", or anything else for one domain per line (its last field).
std::vector<std::string> parseFeed(std::string_view kind, std::string_view body);

// The middle of a rule "||x^" whose middle holds none of * / $ | ^; empty otherwise.
std::string_view plainRuleDomain(std::string_view rule);
// True when name has at least two non-empty labels, so a rule for it never covers a whole
// top-level domain ("com", "com.", ".com" do not).
bool belowTopLevel(std::string_view name);

}  // namespace brx::workers
