// The query-log poller: copies AdGuard Home's query log into the dns stream of the log
// store, oldest first, each entry once. Its mark is the newest entry time handed on, kept
// as an instant (AdGuard Home writes local offsets) and resumed after a restart from the
// newest row the store already holds.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agh/client.h"
#include "common/ctx.h"
#include "common/json.h"
#include "common/part.h"
#include "common/timefmt.h"
#include "logstore/store.h"
#include "workers/feedindex.h"

namespace brx::workers {

using DNSSink = std::function<void(const logstore::DNSRow&)>;

inline constexpr auto kQueryLogPeriod = std::chrono::seconds(15);

// The row of one query-log entry; nullopt when its time is missing or unreadable (such an
// entry cannot be placed against the mark, so it is never copied).
std::optional<logstore::DNSRow> DNSRowFromEntry(const Json& entry);

// The sink the daemon hands the poller: writes the row (a failed write loses the row and
// nothing else) and, for a "blocked" verdict, counts a hit for the rule in its category.
DNSSink StoreSink(logstore::Store& logs, FeedHits* hits);

class QueryLogPoller {
 public:
  struct Options {
    // The newest row already copied, read once at the first pass; nullopt starts at now.
    std::function<std::optional<SysTime>()> resumeFrom;
    std::function<SysTime()> now = [] { return std::chrono::system_clock::now(); };
    int pageLimit = 500;
    // Pages fetched per poll while the oldest entry of a page is still newer than the mark.
    int maxPages = 20;
    std::chrono::milliseconds timeout{10000};
  };

  QueryLogPoller(agh::Client client, DNSSink sink, Options opts);

  // One tick: the first sets the mark, every one polls. Failures (AdGuard Home down, an
  // error status, a body that is not the query log) leave the mark as it was; nothing is
  // logged.
  void Pass(const Ctx& ctx);
  std::optional<SysTime> Mark() const;

 private:
  // The entries newer than the mark, page by page, newest page first; nullopt on failure.
  std::optional<std::vector<Json>> fetch(const Ctx& ctx, SysTime mark) const;

  agh::Client client_;
  DNSSink sink_;
  Options opts_;
  mutable std::mutex mu_;
  std::optional<SysTime> mark_;
};

// The poller's part "querylog": a Pass every kQueryLogPeriod, the first one period in, into
// the dns stream of logs() (counted in hits). It needs the AdGuard Home control credential
// that the reconcile writes, so the poller is made at the first pass that finds one.
LoopSpec QueryLogPart(store::Store& st, std::string aghAddr, std::function<logstore::Store*()> logs,
                      std::shared_ptr<FeedHits> hits, std::function<bool()> when);

}  // namespace brx::workers
