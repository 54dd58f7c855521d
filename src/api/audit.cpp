// The audit trail: one row per operator action, login and failed login.
#include <utility>

#include <boost/beast/http.hpp>

#include <array>

#include "api/server.h"
#include "api/shared.h"
#include "api/reply.h"
#include "common/utf8.h"
#include "store/audit.h"

namespace brx::api {

namespace {

// Columns whose values never leave the API in clear.
constexpr std::array<std::string_view, 5> kSecretColumns = {"private_key", "pw_hash", "totp_secret", "code_hash",
                                                             "snmp_community"};

// A user name as it may be stored: whatever a client typed into a failed login arrives
// here, so control characters go (a forged log line, a terminal escape in a syslog viewer)
// and the text is cut to a length no real account name reaches.
constexpr size_t kMaxAuditName = 64;

}  // namespace

Json MaskSecrets(const Json& detail) {
  if (!detail.is_object()) return detail;
  Json out = detail;
  for (auto col : kSecretColumns) {
    const std::string k(col);
    if (!out.contains(k)) continue;
    const auto& v = out[k];
    out[k] = (v.is_string() && !v.get<std::string>().empty()) ? "(set)" : "";
  }
  return out;
}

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

void Shared::audit(const std::string& user, const std::string& action, const std::string& ip, const Json& detail) {
  const std::string who = CleanAuditName(user);
  try {
    const std::string text = detail.is_null() ? "null" : MarshalJSON(SortedKeys(MaskSecrets(detail)));
    store::RecordAudit(Ctx(), St,
                       {.Username = who, .Action = action, .SrcIP = ip, .TsUTC = store::nowUTC(), .Detail = text});
  } catch (const std::exception&) {
    // A lost audit row never stops the operation that asked for it.
  }
  Log("audit: " + who + " " + action);
}

void Shared::audit(const Call& c, const Json& detail) {
  if (!c.route || c.route->audit.empty()) return;
  audit(c.User(), c.route->audit, clientIP(c), detail);
}

}  // namespace brx::api
