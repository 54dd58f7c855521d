/*
 * Returns one fixed Unbound configuration; the intent and log are never read, so every call gives
 * identical text.
 */
#include "render/unbound.h"

namespace brx::render {

std::string Unbound(const store::Intent&, const LogFn&) {
  // The resolver listens only on the loopback addresses at port 5353, allows only loopback clients
  // and refuses the rest of IPv4.
  return "# Rendered by brx. Do not hand-edit. Recursive upstream for AdGuard Home.\n"
         "server:\n"
         "    verbosity: 1\n"
         "    chroot: \"\"\n"
         "    directory: \"/etc/unbound\"\n"
         "    username: \"\"\n"
         "    module-config: \"iterator\"\n"
         "    interface: 127.0.0.1@5353\n"
         "    interface: ::1@5353\n"
         "    access-control: 127.0.0.0/8 allow\n"
         "    access-control: ::1 allow\n"
         "    access-control: 0.0.0.0/0 refuse\n"
         "    do-ip6: no\n"
         "    hide-identity: yes\n"
         "    hide-version: yes\n"
         "    prefetch: yes\n"
         "    cache-min-ttl: 60\n"
         "    use-syslog: no\n";
}

}  // namespace brx::render
