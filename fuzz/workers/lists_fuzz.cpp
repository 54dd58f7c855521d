// The threat-IP and GeoIP list parsers, fed from the internet. A threat list yields only
// IPv4 addresses and masked prefixes of /8 or longer outside 0.0.0.0/8 and 127.0.0.0/8,
// each once, at most the cap; what it yields reads back as itself.
//   byte 0: the cap (1..64, or the default with the high bit set); the rest is the body.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "workers/fetchers.h"

using namespace brx;

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// An entry as inet_pton reads it: a dotted quad, with a /8../32 whose host bits are zero.
void checkThreatEntry(const std::string& e) {
  const auto slash = e.find('/');
  const std::string addr = e.substr(0, slash);
  in_addr a{};
  if (inet_pton(AF_INET, addr.c_str(), &a) != 1) fail("an entry that is not an IPv4 address", e);
  const uint32_t v = ntohl(a.s_addr);
  int bits = 32;
  if (slash != std::string::npos) {
    const std::string b = e.substr(slash + 1);
    if (b.empty() || b.size() > 2 || b.find_first_not_of("0123456789") != std::string::npos) fail("prefix length", e);
    bits = std::stoi(b);
    if (bits >= 32) fail("a /32 kept its length", e);
  }
  if (bits < 8) fail("a prefix shorter than /8", e);
  const uint32_t mask = bits == 32 ? ~0u : ~(~0u >> bits);
  if ((v & mask) != v) fail("a prefix with host bits", e);
  if ((v >> 24) == 0 || (v >> 24) == 127) fail("an entry inside 0.0.0.0/8 or 127.0.0.0/8", e);
}

void threat(std::string_view body, size_t cap) {
  const auto t = workers::parseThreatIPs(body, cap);
  if (t.entries.size() > cap) fail("past the cap");
  if (t.cut > 0 && t.entries.size() != cap) fail("cut before the cap was reached");
  std::set<std::string> seen;
  for (const auto& e : t.entries) {
    checkThreatEntry(e);
    if (!seen.insert(e).second) fail("an entry twice", e);
  }
  const auto again = workers::parseThreatIPs(joined(t.entries), cap);
  if (again.entries != t.entries || !again.unsafe.empty() || again.cut != 0) fail("the entries do not read back");
}

void geoip(std::string_view body) {
  const auto c = workers::parseCIDRs(body);
  for (const auto& e : c) {
    if (e.find('/') == std::string::npos || e.front() == '#') fail("a line that is not a prefix line", e);
    if (e.find('\n') != std::string::npos || std::isspace(static_cast<unsigned char>(e.front())) ||
        std::isspace(static_cast<unsigned char>(e.back())))
      fail("an untrimmed line", e);
  }
  if (workers::parseCIDRs(joined(c)) != c) fail("the prefix lines do not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cap = data[0] & 0x80 ? workers::kMaxThreatEntries : 1 + (data[0] & 63);
  threat(body, cap);
  geoip(body);
  return 0;
}
