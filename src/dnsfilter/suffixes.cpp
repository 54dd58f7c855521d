/*
 * Finds the zone a name's forwards are counted under, using public suffix list rules that are
 * plain, wildcard or exception, and falling back to the name's last two labels. Parse turns each
 * rule's labels into lower-case ASCII through AsciiLabel, which uses Punycode for non-ASCII
 * labels, and files each rule into one of three sets by its kind. Load reads a file and hands its
 * text to Parse. ZoneOf checks exceptions first and then looks for the longest matching plain or
 * wildcard rule.
 */
#include "dnsfilter/suffixes.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/strings.h"
#include "common/utf8.h"

namespace brx::dnsfilter {

// Example: "a.b.example.com" gives "example.com". A single label such as "com", or a name whose
// only dot comes first, is returned whole.
std::string_view ZoneOf(std::string_view name) {
  const size_t last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return name;
  const size_t before = name.rfind('.', last - 1);
  return before == std::string_view::npos ? name : name.substr(before + 1);
}

namespace {

// RFC 3492's parameters for IDNA.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72, kInitialN = 128;

// Adapts the bias after each encoded code point: the first delta is divided by kDamp and later
// ones are halved, then scaled up by the number of code points handled so far.
uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Maps 0–25 to 'a'–'z' and 26–35 to '0'–'9'.
char Digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The Punycode of a label's code points; nothing on overflow (a label far past DNS's 63 bytes).
std::optional<std::string> Punycode(const std::vector<uint32_t>& in) {
  // The label's ASCII code points come first, in order, followed by a '-' only when there is at
  // least one of them.
  std::string out;
  for (uint32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  const uint32_t basic = static_cast<uint32_t>(out.size());
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  while (handled < in.size()) {
    uint32_t m = UINT32_MAX;
    for (uint32_t c : in)
      if (c >= n && c < m) m = c;
    // Rejects the label before delta += (m - n) * (handled + 1) could wrap past UINT32_MAX.
    if ((m - n) > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      // Writes delta as a variable-length base-36 number, using thresholds t that are clamped to
      // between kTMin and kTMax around the bias.
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        const uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += Digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += Digit(q);
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::optional<std::string> AsciiLabel(std::string_view utf8) {
  std::vector<uint32_t> points;
  bool ascii = true;
  while (!utf8.empty()) {
    const auto [r, len] = DecodeRune(utf8);
    // A byte that does not decode rejects the whole label.
    if (r == kRuneError && len == 1) return std::nullopt;
    // ASCII is lower-cased here, while non-ASCII code points are kept exactly as they are.
    points.push_back(r < 0x80 ? static_cast<uint32_t>(LowerASCII(static_cast<char>(r))) : r);
    ascii = ascii && r < 0x80;
    utf8.remove_prefix(len);
  }
  // An all-ASCII label comes back as plain lower-case text, without the xn-- prefix.
  if (ascii) {
    std::string out;
    for (uint32_t c : points) out += static_cast<char>(c);
    return out;
  }
  auto code = Punycode(points);
  if (!code) return std::nullopt;
  return "xn--" + *code;
}

PublicSuffixes PublicSuffixes::Parse(std::string_view text) {
  PublicSuffixes p;
  enum class Kind { kPlain, kWildcard, kException };
  std::vector<Kind> kinds;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line that has no newline is consumed whole.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // A rule is the line's first word; the rest of the line is ignored.
    const size_t end = line.find_first_of(" \t\r");
    line = line.substr(0, end);
    if (line.empty() || line.starts_with("//")) continue;
    Kind kind = Kind::kPlain;
    if (line.starts_with("!")) {
      kind = Kind::kException;
      line.remove_prefix(1);
    } else if (line.starts_with("*.")) {
      kind = Kind::kWildcard;
      line.remove_prefix(2);
    }
    std::string rule;
    bool valid = !line.empty();
    while (valid && !line.empty()) {
      const size_t dot = line.find('.');
      auto label = AsciiLabel(line.substr(0, dot));
      // An empty label, as in "a..b", or one that fails to encode drops the whole rule.
      valid = label && !label->empty();
      if (valid) rule += (rule.empty() ? "" : ".") + *label;
      line.remove_prefix(dot == std::string_view::npos ? line.size() : dot + 1);
    }
    if (!valid) continue;
    p.text_.push_back(std::move(rule));
    kinds.push_back(kind);
  }
  for (size_t i = 0; i < p.text_.size(); ++i) {
    const std::string_view rule = p.text_[i];
    switch (kinds[i]) {
      case Kind::kPlain: p.plain_.insert(rule); break;
      case Kind::kWildcard: p.wildcard_.insert(rule); break;
      case Kind::kException: p.exception_.insert(rule); break;
    }
  }
  return p;
}

std::optional<PublicSuffixes> PublicSuffixes::Load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    // The failure is reported with the text for errno.
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  return Parse(text.str());
}

std::string_view PublicSuffixes::ZoneOf(std::string_view name) const {
  // An exception names a registrable domain under a wildcard: it prevails.
  for (size_t at = 0; at < name.size();) {
    const std::string_view suffix = name.substr(at);
    if (exception_.contains(suffix)) return suffix;
    const size_t dot = name.find('.', at);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // Otherwise the longest rule that matches is the public suffix, and the zone is one label more.
  size_t longer = std::string_view::npos;  // where the suffix one label longer starts
  for (size_t at = 0; at < name.size();) {
    const std::string_view suffix = name.substr(at);
    const size_t dot = name.find('.', at);
    // A wildcard "*.y" is stored as "y", so any single label followed by ".y" counts as a public
    // suffix.
    const bool under_wildcard = dot != std::string_view::npos && wildcard_.contains(name.substr(dot + 1));
    // Example: with the plain rule "com", "a.b.com" reaches "com" with longer=2 and gives "b.com".
    // A name that is itself a public suffix is returned whole.
    if (plain_.contains(suffix) || under_wildcard) return longer == std::string_view::npos ? name : name.substr(longer);
    if (dot == std::string_view::npos) break;
    longer = at;
    at = dot + 1;
  }
  // When no rule matches, the zone is the name's last two labels.
  return dnsfilter::ZoneOf(name);
}

}  // namespace brx::dnsfilter
