// The block-list feed worker's parts, in the order the daemon starts them: the last served
// list restored, the filter-file server, the feed loop, and the first build from the caches.
#pragma once

#include <functional>
#include <memory>

#include "common/part.h"
#include "workers/dnsfeeds.h"

namespace brx::workers {

// "blocklist restore" (tagged "dnsfeeds"): the last served list into the set, so a restart
// never leaves a gap until the first feed cycle.
Service BlocklistRestorePart(std::shared_ptr<DNSFeeds> feeds);
// "filter server": serves the lists to AdGuard Home; when is false without its directory
// (the feed loop then starts the server itself).
Service FilterServerPart(std::shared_ptr<DNSFeeds> feeds, std::function<bool()> when);
// "dnsfeeds": Run on its own thread; a kick asks for a cycle now.
Service DNSFeedsPart(std::shared_ptr<DNSFeeds> feeds);
// "initial build": InitialBuild on its own thread under the run context, so a stop never
// waits for it.
Service InitialBuildPart(std::shared_ptr<DNSFeeds> feeds, std::function<bool()> when);

}  // namespace brx::workers
