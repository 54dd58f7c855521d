// The audit trail: one row per operator action, login and failed login.
#include "api/audit.h"

#include <optional>

#include "api/reply.h"
#include "common/utf8.h"
#include "store/tables.h"

namespace brx::api {

namespace {

// A user name as it may be stored: whatever a client typed into a failed login arrives
// here, so control characters go (a forged log line, a terminal escape in a syslog viewer)
// and the text is cut to a length no real account name reaches.
constexpr size_t kMaxAuditName = 64;

}  // namespace

std::string CleanAuditName(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    auto [r, n] = DecodeRune(name.substr(i));
    const bool control = r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029;
    const bool bad = r == kRuneError && n == 1;
    if (!control && !bad) {
      if (out.size() + n > kMaxAuditName) break;
      out.append(name.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<store::AuditEntry> AuditEntryOf(const std::string& who, const std::string& action, const std::string& ip,
                                              const Json& detail) {
  try {
    const std::string text = detail.is_null() ? "null" : MarshalJSON(SortedKeys(store::MaskSecrets(detail)));
    return store::AuditEntry{.Username = who, .Action = action, .SrcIP = ip, .TsUTC = store::nowUTC(), .Detail = text};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace brx::api
