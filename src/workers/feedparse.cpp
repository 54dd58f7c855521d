#include "workers/feedparse.h"

#include <optional>
#include <unordered_set>

#include "common/strings.h"

namespace brx::workers {

namespace {


bool DomainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '*';
}

std::string Plain(std::string_view domain) {
  std::string r;
  r.reserve(domain.size() + 3);
  r += "||";
  r += domain;
  r += '^';
  return r;
}

// The name part of an adblock "||" line in its plain form (nothing after a final "^");
// nullopt for a line with options or anything after the "^".
std::optional<std::string_view> AdblockName(std::string_view line) {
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

std::vector<std::string> parseFeed(std::string_view kind, std::string_view body) {
  std::vector<std::string> rules;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string rule) {
    if (rule.empty()) return;
    if (seen.insert(rule).second) rules.push_back(std::move(rule));
  };
  auto addDomain = [&](std::string_view raw) {
    std::string d = normDomain(raw);
    if (!d.empty()) add(Plain(d));
  };

  size_t pos = 0;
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
        add(Plain(d));
        continue;
      }
      // A plain "||com^" that failed the domain check must not survive as a raw rule: the
      // blocklist would then cover a whole top-level domain.
      if (auto name = AdblockName(line); name && !belowTopLevel(*name)) continue;
      add(std::string(line));
    } else {
      const auto f = SplitFields(line);
      addDomain(f.back());
    }
  }
  return rules;
}

std::string_view plainRuleDomain(std::string_view rule) {
  if (rule.size() <= 3 || rule.substr(0, 2) != "||" || rule.back() != '^') return {};
  std::string_view mid = rule.substr(2, rule.size() - 3);
  if (mid.find_first_of("*/$|^") != std::string_view::npos) return {};
  return mid;
}

}  // namespace brx::workers
