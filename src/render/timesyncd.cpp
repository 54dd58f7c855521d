/*
 * Renders timesyncd's [Time] section from the stored NTP server, or from the store's default
 * server when that text is empty or rejected.
 */
#include "render/timesyncd.h"

#include <fmt/format.h>

#include "common/displaytext.h"
#include "render/values.h"
#include "store/schema.h"

namespace brx::render {

std::string Timesyncd(const store::Intent& in, const LogFn& log) {
  std::string server = in.System.NtpServer;
  if (!Printable(server)) {
    LogLine(log, fmt::format("timesyncd: ntp_server {} left out: control characters; using {}", Quote(server),
                             store::kDefaultNtpServer));
    server.clear();
  }
  // A rejected text was cleared just above, so it reaches the default the same way an empty one
  // does.
  if (server.empty()) server = store::kDefaultNtpServer;
  return "# Rendered by brx. Do not hand-edit.\n[Time]\nNTP=" + server + "\n";
}

}  // namespace brx::render
