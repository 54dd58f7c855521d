/*
 * Pulls AdGuard Home's query log through its control API one page at a time, turns each entry into
 * a DNS row and hands the rows to a sink, oldest first. fetch starts at the newest page and
 * follows older_than cursors back until a page reaches the mark. Pass then replays those pages in
 * reverse, skips every row at or before the mark and moves the mark to the newest time it handed
 * on. The mutex makes Pass and Mark take turns on that mark. QueryLogPart builds the poller on the
 * first pass that finds a control credential and keeps it in a slot shared by every copy of the
 * loop's closure.
 */
#include "workers/querylog.h"

#include <fmt/format.h>

#include <cctype>

#include "agh/credential.h"

namespace brx::workers {

namespace {

// Entry times are compared at the store's precision: a row read back from the store must
// equal the entry it came from.
SysTime micros(SysTime t) { return std::chrono::floor<std::chrono::microseconds>(t); }

// Returns nullopt for a non-object entry, a missing or non-string "time" or text that is not RFC
// 3339; otherwise the instant floored to microseconds.
std::optional<SysTime> entryTime(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto it = e.find("time");
  if (it == e.end() || !it->is_string()) return std::nullopt;
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t) return std::nullopt;
  return micros(*t);
}

// Returns an empty string when o is not an object or the key is absent or not a string, so callers
// cannot tell a missing field from an empty one.
std::string text(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Percent-encodes every byte except ASCII letters, digits and "-_.~"; for example "a:b+c" becomes
// "a%3Ab%2Bc", so a cursor carrying an offset reaches the server as written.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

std::optional<logstore::DNSRow> DNSRowFromEntry(const Json& e) {
  auto t = entryTime(e);
  if (!t) return std::nullopt;
  logstore::DNSRow r;
  r.TsUTC = *t;
  r.ClientIP = text(e, "client");
  // With no "question" member, text reads from an empty Json and QName and QType stay empty.
  const Json& q = e.contains("question") ? e["question"] : Json();
  r.QName = text(q, "name");
  // The root dot is dropped: "example.com." becomes "example.com".
  if (r.QName.ends_with('.')) r.QName.pop_back();
  r.QType = text(q, "type");
  const std::string reason = text(e, "reason");
  // A reason beginning with "Filtered" counts as blocked, except "FilteredAllowList":
  // "FilteredBlackList" gives blocked and "NotFilteredNotFound" gives allowed.
  r.Verdict = reason.starts_with("Filtered") && reason != "FilteredAllowList" ? "blocked" : "allowed";
  r.Category = reason;
  // Category is the reason unless the first matched rule has non-empty text, which then takes its
  // place.
  if (auto it = e.find("rules"); it != e.end() && it->is_array() && !it->empty()) {
    std::string rule = text((*it)[0], "text");
    if (!rule.empty()) r.Category = std::move(rule);
  }
  return r;
}

DNSSink StoreSink(logstore::Store& logs, FeedHits* hits) {
  // logs is captured by reference, so the store must outlive the sink.
  return [&logs, hits](const logstore::DNSRow& r) {
    try {
      logs.WriteDNS(r);
    } catch (const std::exception&) {
      // the store counts and reports rows it could not keep
    }
    // The hit is counted whether or not the write above succeeded.
    if (hits && r.Verdict == "blocked") hits->Record(r.Category);
  };
}

QueryLogPoller::QueryLogPoller(agh::Client client, DNSSink sink, Options opts)
    : client_(std::move(client)), sink_(std::move(sink)), opts_(std::move(opts)) {}

std::optional<SysTime> QueryLogPoller::Mark() const {
  std::lock_guard lk(mu_);
  return mark_;
}

// Stops at an empty page, a page shorter than pageLimit, a page whose last entry has no readable
// time or is at or before the mark, a missing cursor, or after maxPages pages. Any failure throws
// away the pages already fetched.
std::optional<std::vector<Json>> QueryLogPoller::fetch(const Ctx& ctx, SysTime mark) const {
  std::vector<Json> pages;
  std::string olderThan;
  for (int page = 0; page < opts_.maxPages; ++page) {
    std::string path = fmt::format("/control/querylog?limit={}", opts_.pageLimit);
    if (!olderThan.empty()) path += "&older_than=" + queryEscape(olderThan);
    Json doc;
    try {
      agh::Reply r = client_.Get(ctx, path, opts_.timeout);
      // A truncated body counts as a failure, the same as a non-200 status.
      if (r.status != 200 || r.truncated) return std::nullopt;
      doc = ParseJSON(r.body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) return std::nullopt;
    const Json& data = doc["data"];
    if (data.empty()) break;
    // The page reaches back to the mark, or the log has no older entries: done.
    auto oldest = entryTime(data.back());
    bool done = int(data.size()) < opts_.pageLimit || !oldest || *oldest <= mark;
    // The next cursor is the document's "oldest" when present, otherwise the time of the page's
    // last entry.
    olderThan = text(doc, "oldest");
    if (olderThan.empty()) olderThan = text(data.back(), "time");
    // The final page can still hold entries at or before the mark; Pass filters them out.
    pages.push_back(std::move(doc["data"]));
    if (done || olderThan.empty()) break;
  }
  return pages;
}

void QueryLogPoller::Pass(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  // Only the first call sets the mark: resumeFrom if it gives one, otherwise now floored to whole
  // seconds. Then it is floored to microseconds, so entries logged before a fresh start are never
  // copied.
  if (!mark_) {
    if (opts_.resumeFrom) mark_ = opts_.resumeFrom();
    if (!mark_) mark_ = std::chrono::floor<std::chrono::seconds>(opts_.now());
    mark_ = micros(*mark_);
  }
  const SysTime mark = *mark_;
  auto pages = fetch(ctx, mark);
  // When a fetch fails, the mark stays as it was, and the next tick asks again from the same
  // point.
  if (!pages) return;
  SysTime newest = mark;
  // Oldest first: the last page first, each page from its end.
  for (auto p = pages->rbegin(); p != pages->rend(); ++p) {
    for (auto e = p->rbegin(); e != p->rend(); ++e) {
      auto row = DNSRowFromEntry(*e);
      if (!row || row->TsUTC <= mark) continue;
      sink_(*row);
      newest = std::max(newest, row->TsUTC);
    }
  }
  // When no row is newer, newest is still the old mark and the mark does not move.
  mark_ = newest;
}

LoopSpec QueryLogPart(store::Store& st, std::string aghAddr, std::function<logstore::Store*()> logs,
                      std::shared_ptr<FeedHits> hits, std::function<bool()> when) {
  // The slot is shared so that every copy of the closure sees the one poller built on the first
  // successful pass.
  auto poller = std::make_shared<std::unique_ptr<QueryLogPoller>>();
  return LoopSpec{.name = "querylog",
                  .firstDelay = kQueryLogPeriod,
                  .period = kQueryLogPeriod,
                  .timing = Loop::Timing::Fixed,
                  .pass =
                      [&st, aghAddr = std::move(aghAddr), logs = std::move(logs), hits = std::move(hits), poller](
                          const Ctx& c, const LogFn&) {
                        if (!*poller) {
                          auto cred = agh::ReadControlCredential(st);
                          // With no credential stored yet, the pass does nothing and the next tick
                          // tries again.
                          if (!cred) return;
                          QueryLogPoller::Options o;
                          // The dns stream's newest time is read only once, when the poller makes
                          // its first Pass.
                          o.resumeFrom = [logs] { return logs()->NewestTime(logstore::kDNS); };
                          *poller = std::make_unique<QueryLogPoller>(agh::Client(*cred, aghAddr),
                                                                     StoreSink(*logs(), hits.get()), o);
                        }
                        (*poller)->Pass(c);
                      },
                  .when = std::move(when)};
}

}  // namespace brx::workers
