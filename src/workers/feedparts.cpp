/*
 * Builds the four daemon parts around one shared DNSFeeds. Each lambda holds its own copy of the
 * shared_ptr, so the feeds object outlives any part still running. The feed loop and the initial
 * build run as tasks, and only the feed loop reacts to kicks.
 */
#include "workers/feedparts.h"

#include <fmt/format.h>

namespace brx::workers {

Service BlocklistRestorePart(std::shared_ptr<DNSFeeds> feeds) {
  return Service{.name = "blocklist restore", .tag = "dnsfeeds", .start = [feeds](const Ctx& c, const LogFn& l) {
                   const int64_t n = feeds->RestoreServed(c);
                   // Only a positive count is logged, so a start with nothing restored stays
                   // quiet.
                   if (n > 0) l(fmt::format("restored {} blocked domains from the last blocklist", n));
                 }};
}

Service FilterServerPart(std::shared_ptr<DNSFeeds> feeds, std::function<bool()> when) {
  return Service{.name = "filter server",
                 .start = [feeds](const Ctx&, const LogFn&) { feeds->ServeFilters(); },
                 .when = std::move(when)};
}

Service DNSFeedsPart(std::shared_ptr<DNSFeeds> feeds) {
  return TaskService(
      "dnsfeeds", "", [feeds](const Ctx& c, const LogFn&) { feeds->Run(c); }, [feeds] { feeds->Kick(); });
}

Service InitialBuildPart(std::shared_ptr<DNSFeeds> feeds, std::function<bool()> when) {
  return TaskService(
      "initial build", "", [feeds](const Ctx& c, const LogFn&) { feeds->InitialBuild(c); }, {}, std::move(when));
}

}  // namespace brx::workers
