// Feeds every kind of parser with arbitrary bodies and checks what any compile relies on:
// rules are unique and non-empty, and a plain rule never names a bare top-level domain.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "workers/feedindex.h"
#include "workers/feedparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kinds[] = {"hosts", "adblock", "domains", "plain"};
  const std::string_view kind = kinds[data[0] % 4];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto rules = brx::workers::parseFeed(kind, body);
  std::set<std::string> seen;
  for (const auto& r : rules) {
    if (r.empty() || !seen.insert(r).second) std::abort();
    const auto d = brx::workers::plainRuleDomain(r);
    if (!d.empty() && !brx::workers::belowTopLevel(d)) std::abort();
    (void)brx::workers::entryFor(r, 1);
  }
  return 0;
}
