/*
 * Turns feed bodies into blocklist rules. Hosts, adblock and other lists yield names that
 * normDomain accepts only when lower-case, made of domain characters and below the top level; each
 * accepted name becomes "||name^". FeedRules keeps rules in insertion order and drops repeats
 * through its own open-addressing table.
 */
#include "workers/feedparse.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "common/strings.h"

namespace brx::workers {

namespace {

bool DomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '*';
}

// The name part of an adblock "||" line in its plain form (nothing after a final "^");
// nullopt for a line with options or anything after the "^".
std::optional<std::string_view> AdblockName(std::string_view line) {
  // "||ads.example^" and "||ads.example" give "ads.example"; "||ads.example^$third-party" gives
  // nothing.
  if (line.substr(0, 2) != "||") return std::nullopt;
  std::string_view rest = line.substr(2);
  const size_t caret = rest.find('^');
  if (caret == std::string_view::npos) return rest;
  if (caret == rest.size() - 1) return rest.substr(0, caret);
  return std::nullopt;
}

}  // namespace

bool belowTopLevel(std::string_view name) {
  int labels = 0;
  size_t i = 0;
  // Counts non-empty labels: "com" and ".com" have one, "a.b" has two.
  while (i <= name.size()) {
    size_t dot = name.find('.', i);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot > i) ++labels;
    i = dot + 1;
  }
  return labels >= 2;
}

std::string normDomain(std::string_view text) {
  std::string d(TrimSpace(text));
  for (char& c : d) c = LowerASCII(c);
  // "Ads.Example.COM." gives "ads.example.com"; "localhost" gives nothing.
  if (!d.empty() && d.back() == '.') d.pop_back();
  if (d.empty() || d.find_first_of(" \t/") != std::string::npos) return {};
  for (char c : d) {
    if (!DomainChar(c)) return {};
  }
  // "com." after the one trailing dot would still be a whole top-level domain.
  if (!belowTopLevel(d)) return {};
  return d;
}

std::string adblockDomain(std::string_view line) {
  auto name = AdblockName(line);
  return name ? normDomain(*name) : std::string();
}

int64_t FeedRules::find(std::string_view rule, uint64_t h) const {
  // A slot holds the hash's top 32 bits and index plus one, with zero meaning empty. Probing is
  // linear, and text is compared only when the top bits agree.
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t v = slots_[i];
    if (v == 0) return -1;
    const uint32_t idx = static_cast<uint32_t>(v) - 1;
    if ((v >> 32) == (h >> 32) && (*this)[idx] == rule) return idx;
  }
}

void FeedRules::place(uint64_t h, uint32_t index) {
  const size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = (h >> 32 << 32) | (static_cast<uint64_t>(index) + 1);
}

bool FeedRules::Add(std::string_view rule) {
  const uint64_t h = std::hash<std::string_view>{}(rule);
  if (find(rule, h) >= 0) return false;
  // The first Add creates 1024 slots; the 717th rule doubles them, since 717·10 > 7168.
  if ((ends_.size() + 1) * 10 > slots_.size() * 7) {
    // Grown at 70 % full; every rule is placed again from its hash.
    slots_.assign(std::max<size_t>(1024, slots_.size() * 2), 0);
    for (size_t i = 0; i < ends_.size(); ++i)
      place(std::hash<std::string_view>{}((*this)[i]), static_cast<uint32_t>(i));
  }
  text_.append(rule);
  ends_.push_back(static_cast<uint32_t>(text_.size()));
  place(h, static_cast<uint32_t>(ends_.size() - 1));
  return true;
}

FeedRules parseFeedRules(std::string_view kind, std::string_view body) {
  FeedRules rules;
  // Plain domain lists grow by "||" and "^" a line, hosts files shrink.
  rules.Reserve(body.size() + body.size() / 4);
  std::string plain;
  auto addDomain = [&](std::string_view raw) {
    const std::string d = normDomain(raw);
    if (d.empty()) return;
    plain.assign("||").append(d).push_back('^');
    rules.Add(plain);
  };

  size_t pos = 0;
  // Running to size lets a last line without a newline be read.
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    const std::string_view line = TrimSpace(body.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;

    if (kind == "hosts") {
      const auto f = SplitFields(line);
      addDomain(f.size() >= 2 ? f[1] : f[0]);
    } else if (kind == "adblock") {
      const bool ruleSyntax = line.substr(0, 2) == "||" || line.substr(0, 2) == "@@" || line.front() == '/' ||
                              line.find_first_of("^$*") != std::string_view::npos;
      if (!ruleSyntax) {
        addDomain(line);
        continue;
      }
      if (std::string d = adblockDomain(line); !d.empty()) {
        plain.assign("||").append(d).push_back('^');
        rules.Add(plain);
        continue;
      }
      // A plain "||com^" that failed the domain check must not survive as a raw rule: the
      // blocklist would then cover a whole top-level domain.
      if (auto name = AdblockName(line); name && !belowTopLevel(*name)) continue;
      // Kept verbatim: exceptions, regexes, rules with options or wildcards, and two-label names
      // normDomain refused, such as "||a.b/x^".
      rules.Add(line);
    } else {
      const auto f = SplitFields(line);
      addDomain(f.back());
    }
  }
  return rules;
}

std::vector<std::string> parseFeed(std::string_view kind, std::string_view body) {
  const FeedRules rules = parseFeedRules(kind, body);
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) out.emplace_back(rules[i]);
  return out;
}

std::string_view plainRuleDomain(std::string_view rule) {
  // Returns a view into rule. It is empty for "||^", wildcards, paths, options or an inner "|" or
  // "^".
  if (rule.size() <= 3 || rule.substr(0, 2) != "||" || rule.back() != '^') return {};
  std::string_view mid = rule.substr(2, rule.size() - 3);
  if (mid.find_first_of("*/$|^") != std::string_view::npos) return {};
  return mid;
}

}  // namespace brx::workers
