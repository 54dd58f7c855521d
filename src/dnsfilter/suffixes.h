// Zones for counting forwards: a name's registrable domain, from the public suffix list
// that browsers and resolvers use, so that every "*.co.uk" name is not one busy zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace brx::dnsfilter {

// Where Debian's publicsuffix package puts the list.
inline constexpr std::string_view kPublicSuffixList = "/usr/share/publicsuffix/public_suffix_list.dat";

// The last two labels ("a.b.example.com" counts as "example.com"): the zone of a name that no
// rule of the list covers, and of every name when there is no list.
std::string_view ZoneOf(std::string_view name);

// A label in its ASCII form: lower-cased when it is ASCII, else "xn--" and its Punycode
// (RFC 3492); nothing when it is not valid UTF-8.
std::optional<std::string> AsciiLabel(std::string_view utf8);

class PublicSuffixes {
 public:
  // No rules: every zone is the last two labels.
  PublicSuffixes() = default;
  // The list's text: one rule a line, "//" comments, "*." wildcards, "!" exceptions. Rules
  // in UTF-8 are kept in their ASCII form, as names come over the wire; a rule that is not
  // valid UTF-8 is skipped.
  static PublicSuffixes Parse(std::string_view text);
  // The list in a file; nothing when it cannot be read (error says why).
  static std::optional<PublicSuffixes> Load(const std::string& path, std::string* error);

  PublicSuffixes(PublicSuffixes&&) = default;
  PublicSuffixes& operator=(PublicSuffixes&&) = default;
  PublicSuffixes(const PublicSuffixes&) = delete;
  PublicSuffixes& operator=(const PublicSuffixes&) = delete;

  // The registrable domain of a lower-case name without its trailing dot: the public suffix
  // and one label more. A name that is a public suffix itself is its own zone.
  std::string_view ZoneOf(std::string_view name) const;

  size_t Rules() const { return text_.size(); }

 private:
  // The rules' text, each as the sets below hold it; they look into these strings, which
  // are all in place before the first view is taken.
  std::vector<std::string> text_;
  // Plain rules; wildcards by what follows "*."; exceptions without their "!".
  std::unordered_set<std::string_view> plain_, wildcard_, exception_;
};

}  // namespace brx::dnsfilter
