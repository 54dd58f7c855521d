#include "workers/dnsfeeds.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agh/client.h"
#include "agh/credential.h"
#include "capacity/capacity.h"
#include "common/error.h"
#include "common/fsutil.h"
#include "common/httpclient.h"
#include "common/loop.h"
#include "common/strings.h"
#include "dnsset/set.h"
#include "store/feeds.h"
#include "workers/blocklist.h"
#include "workers/feedparse.h"
#include "workers/filterserver.h"

namespace brx::workers {

namespace {

constexpr auto kDownloadTimeout = std::chrono::seconds(90);
constexpr auto kAGHRefreshTimeout = std::chrono::seconds(120);
constexpr auto kFirstRetry = std::chrono::minutes(1);
constexpr const char* kInterrupted = "download interrupted by a restart";

std::string Joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Gives back what a compile freed (tens of MiB on a big list) to the system at once.
void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace

DNSFeeds::DNSFeeds(store::Store& st, std::string filterDir, LogFn log)
    : St(st), FilterDir(std::move(filterDir)), Log(std::move(log)) {}

DNSFeeds::~DNSFeeds() = default;

std::string DNSFeeds::cachePath(int64_t id) const { return fmt::format("{}/cache/feed-{}.txt", FilterDir, id); }

void DNSFeeds::log(const std::string& line) const {
  if (Log) Log(line);
}

SysTime DNSFeeds::now() const {
  const SysTime t = Now ? Now() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(t);
}

void DNSFeeds::Run(const Ctx& ctx) {
  ServeFilters();
  Loop::Options opts;
  opts.period = Period;
  opts.timing = Loop::Timing::Fixed;
  Loop loop(ctx, opts, [this](const Ctx& c) {
    try {
      cycle(c, 0);
    } catch (const std::exception&) {
      // Recorded in the feed rows and logged by the compile; the next cycle tries again.
    }
  });
  {
    std::lock_guard lk(loopMu_);
    loop_ = &loop;
  }
  loop.Join();
  std::lock_guard lk(loopMu_);
  loop_ = nullptr;
}

void DNSFeeds::InitialBuild(const Ctx& ctx) {
  ServeFilters();
  try {
    cycle(ctx.WithTimeout(InitialDeadline), 0);
  } catch (const std::exception& e) {
    log(std::string("initial feed build: ") + e.what());
  }
}

void DNSFeeds::RefreshAll(const Ctx& ctx) { cycle(ctx, -1); }

void DNSFeeds::RefreshFeed(const Ctx& ctx, int64_t id) { cycle(ctx, id); }

void DNSFeeds::Kick() {
  std::lock_guard lk(loopMu_);
  // Before Run the kick has nothing to wake; Run's first cycle covers it.
  if (loop_) loop_->Kick();
}

void DNSFeeds::ServeFilters() {
  std::call_once(srvOnce_, [this] {
    // A directory that cannot be made yet is served as missing until a cycle makes it.
    makeCacheDir();
    auto srv = std::make_unique<FilterServer>(FilterDir);
    int port = 0;
    try {
      port = srv->Start(FilterHost, FilterPort);
    } catch (const std::exception& e) {
      log(std::string("filter server listen: ") + e.what());
      return;
    }
    srv_ = std::move(srv);
    srvPort_ = port;
    log(fmt::format("filter server on {}:{} serving {}", FilterHost, port, FilterDir));
  });
}

int DNSFeeds::FilterServerPort() const { return srvPort_.load(); }

std::string DNSFeeds::makeCacheDir() {
  // The filter directory sits in AdGuard Home's data directory, whose presence is how the
  // apply pipeline tells that AdGuard Home is installed: make the filter directory and its
  // cache, never a directory above them.
  for (const std::string& dir : {FilterDir, FilterDir + "/cache"}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + dir + ": " + std::strerror(errno);
  }
  return "";
}

void DNSFeeds::ensureFilterDir() {
  // Without AdGuard Home there is nothing to serve the lists to and nowhere to keep them.
  if (const std::string err = makeCacheDir(); !err.empty()) throw Error("filter directory: " + err, ErrorKind::Unavailable);
}

void DNSFeeds::prepareOnce(const Ctx& ctx) {
  if (prepared_) return;
  prepared_ = true;
  // A download cut off by the last stop left its feed in "fetching" with no next_sync;
  // without this it would only come back when its cache file vanished.
  try {
    store::MarkInterruptedFetches(ctx, St, kInterrupted);
  } catch (const std::exception&) {
  }
  // Nothing is enforced until this process has built its set; the stored figure is the
  // last run's.
  if (!setBuilt_) setMeta("dns_active_domains", "0");
}

bool DNSFeeds::due(const store::DNSFeed& f, SysTime t) const {
  const auto nextPassed = [&] {
    const auto next = ParseRFC3339(f.NextSync);
    return next && t >= *next;
  };
  // A failed feed waits for its retry time even when it never synced or lost its cache,
  // so a feed that keeps failing is not fetched again on every cycle.
  if (f.SyncStatus == "error") return f.NextSync.empty() || !ParseRFC3339(f.NextSync) || nextPassed();
  if (f.SyncStatus == "never" || f.LastSync.empty()) return true;
  if (!fs::Exists(cachePath(f.ID))) return true;
  return !f.NextSync.empty() && nextPassed();
}

void DNSFeeds::cycle(const Ctx& ctx, int64_t force) {
  std::lock_guard lk(cycleMu_);
  prepareOnce(ctx);
  const store::Intent in = St.LoadIntent(ctx, store::IntentRules::LeftOut);
  const SysTime t = now();
  std::vector<const store::DNSFeed*> todo;
  for (const auto& f : in.DNSFeeds) {
    if (f.Enabled != 1) continue;
    if (force == -1 || force == f.ID || due(f, t)) todo.push_back(&f);
  }
  if (const std::string err = makeCacheDir(); !err.empty()) {
    const std::string why = "filter directory: " + err;
    noFilterDir(ctx, todo, why);
    throw Error(why, ErrorKind::Unavailable);
  }
  if (!dirProblem_.empty()) {
    log("filter directory " + FilterDir + " is there again");
    dirProblem_.clear();
  }
  // A fresh process compiles from the caches first, so blocking and hit counting do not
  // wait for downloads that may take minutes.
  if (!compiled_ && !todo.empty()) {
    try {
      rebuild(ctx, in);
    } catch (const std::exception&) {
      // The compile after the downloads reports the error.
    }
  }
  for (const auto* f : todo) {
    if (ctx.Done()) break;
    fetchOne(ctx, t, *f);
  }
  rebuild(ctx, in);
}

void DNSFeeds::noFilterDir(const Ctx& ctx, const std::vector<const store::DNSFeed*>& due, const std::string& why) {
  // Every cycle finds the same reason until AdGuard Home is installed: it is logged when it
  // changes, and a row already showing it is not written again. The rows keep no retry
  // time, so the first cycle that finds the directory downloads them.
  if (why != dirProblem_) {
    log(why + " (feeds are not downloaded until it can be made)");
    dirProblem_ = why;
  }
  for (const auto* f : due)
    if (f->SyncStatus != "error" || f->LastError != why || !f->NextSync.empty())
      writeStatus(ctx, f->ID, "error", f->LastSync, "", why, std::nullopt);
}

void DNSFeeds::writeStatus(const Ctx&, int64_t id, const std::string& status, const std::string& lastSync,
                           const std::string& nextSync, const std::string& lastError, std::optional<int64_t> count) {
  try {
    // Not under the cycle's context: a download cut off by a deadline or a stop must
    // still leave its outcome, not "fetching".
    store::WriteFeedStatus(Ctx{}, St, id, {status, lastSync, nextSync, lastError, count});
  } catch (const std::exception&) {
    // The row keeps its last state; the next cycle writes again.
  }
}

std::string DNSFeeds::get(const Ctx& ctx, const std::string& url) {
  http::Request req;
  req.url = url;
  req.timeout = kDownloadTimeout;
  req.max_body = kFeedMaxBody;
  req.truncate_body = true;
  http::Response resp = OutsideOnly(Client, AllowLocalTargets)(ctx, req);
  if (resp.status != 200) throw Error("http " + std::to_string(resp.status));
  // A list cut at the cap would lose its tail and end in half a rule; the last good cache
  // is the better list.
  if (resp.truncated) throw Error(fmt::format("feed larger than {} bytes", kFeedMaxBody), ErrorKind::TooLarge);
  return std::move(resp.body);
}

std::string DNSFeeds::download(const Ctx& ctx, const store::DNSFeed& f) {
  if (f.IsCatalog == 1 && f.URL.find("/kelvora/") != std::string::npos) {
    SignedFetch opts;
    opts.timeout = kDownloadTimeout;
    opts.maxBody = kFeedMaxBody;
    opts.rejection = kFeedSignatureRejected;
    opts.keys = TrustedKeys;
    opts.client = OutsideOnly(Client, AllowLocalTargets);
    return getKelvora(ctx, FeedServiceURL(FeedServiceBase(St), f.URL), opts);
  }
  return get(ctx, f.URL);
}

void DNSFeeds::fetchOne(const Ctx& ctx, SysTime t, const store::DNSFeed& f) {
  const auto refresh = f.RefreshHours > 0 ? std::chrono::hours(f.RefreshHours) : std::chrono::hours(1);
  writeStatus(ctx, f.ID, "fetching", f.LastSync, "", "", std::nullopt);

  // Failures of a feed with a cache wait a whole period; one without a cache (never synced,
  // or its file lost) retries sooner, doubling the wait up to the period.
  const auto failed = [&](const std::string& err) {
    SysTime next = t + refresh;
    if (!fs::Exists(cachePath(f.ID))) {
      const int n = std::min(++failures_[f.ID], 20);
      next = t + std::min<std::chrono::system_clock::duration>(refresh, kFirstRetry * (int64_t{1} << (n - 1)));
    }
    writeStatus(ctx, f.ID, "error", f.LastSync, FormatRFC3339(next), err, std::nullopt);
  };

  std::string body;
  try {
    body = download(ctx, f);
  } catch (const std::exception& e) {
    log(fmt::format("feed {} ({}) fetch FAILED, keeping last-good: {}", f.ID, f.Name, e.what()));
    failed(e.what());
    return;
  }
  FeedRules rules = parseFeedRules(f.Kind, body);
  body = std::string();
  if (rules.empty()) {
    log(fmt::format("feed {} ({}) parsed 0 rules, keeping last-good", f.ID, f.Name));
    failed("parsed 0 usable rules");
    return;
  }
  try {
    LineFile out(cachePath(f.ID), kServedFileMode);
    for (size_t i = 0; i < rules.size(); ++i) out.Line(rules[i]);
    out.Commit();
  } catch (const std::exception& e) {
    // Open, write and move alike leave the old cache in place: the sync failed. Anything
    // but a file-system failure is a fault of ours and ends the cycle once recorded.
    const bool io = KindOf(e) == ErrorKind::IO;
    failed(io ? std::string("cache write: ") + e.what() : std::string(e.what()));
    if (!io) throw;
    return;
  }
  failures_.erase(f.ID);
  writeStatus(ctx, f.ID, "ok", FormatRFC3339(t), FormatRFC3339(t + refresh), "", static_cast<int64_t>(rules.size()));
  log(fmt::format("feed {} ({}): {} rules", f.ID, f.Name, rules.size()));
}

void DNSFeeds::setMeta(const std::string& key, const std::string& value) {
  try {
    St.SetMeta(key, value);
  } catch (const std::exception&) {
    // The API shows the previous figure until the next compile.
  }
}

std::vector<std::string> DNSFeeds::allowRuleDomains() {
  std::vector<std::string> out;
  std::vector<std::pair<std::string, std::string>> rows;
  try {
    rows = store::EnabledAllowRules(St);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& row : rows) {
    const std::string& type = row.first;
    const std::string pattern = ToLowerASCII(TrimSpace(row.second));
    if (type == "exact") {
      out.push_back(pattern);
    } else if (type == "wildcard") {
      out.push_back(pattern.substr(0, 2) == "*." ? pattern.substr(2) : pattern);
    } else if (type == "adblock") {
      if (auto d = plainRuleDomain(pattern); !d.empty()) out.emplace_back(d);
    }
  }
  return out;
}

void DNSFeeds::Rebuild(const Ctx& ctx) {
  std::lock_guard lk(cycleMu_);
  rebuild(ctx, St.LoadIntent(ctx, store::IntentRules::LeftOut));
}

int64_t DNSFeeds::RestoreServed(const Ctx&) {
  std::lock_guard lk(cycleMu_);
  if (!Set || !fs::Exists(servedPath())) return 0;
  restoreSetFromServed(Ceiling ? Ceiling() : capacity::Ceiling(), allowRuleDomains());
  return Set->Len();
}

std::string DNSFeeds::servedPath() const { return FilterDir + "/blocklist.txt"; }

namespace {

// Identity of a file's current content for the compile fingerprint: a file moved into
// place has a new inode, one rewritten in place a new time or size.
void AppendFileStamp(std::string& out, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out += "-\n";
    return;
  }
  out += fmt::format("{}:{}:{}:{}.{}\n", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

std::string DNSFeeds::compileInputs(const store::Intent& in, const std::vector<std::string>& allow,
                                    int64_t ceiling) const {
  std::string key = fmt::format("ceiling {}\n", ceiling);
  for (const auto& f : in.DNSFeeds) {
    if (f.Enabled != 1) continue;
    key += fmt::format("feed {} {}\n", f.ID, f.Name);
    AppendFileStamp(key, cachePath(f.ID));
  }
  for (const auto& a : allow) key += "allow " + a + "\n";
  key += "served ";
  AppendFileStamp(key, servedPath());
  return key;
}

void DNSFeeds::restoreSetFromServed(int64_t ceiling, const std::vector<std::string>& allow) {
  if (!Set) return;
  {
    BlocklistCompile served(ceiling, false);
    served.AddServed(servedPath());
    served.Finish();
    installSet(served, allow, false);
    setMeta("dns_active_domains", std::to_string(served.Active()));
  }
  ReturnFreedMemory();
}

std::vector<std::string> DNSFeeds::installSet(BlocklistCompile& c, const std::vector<std::string>& allow, bool tagged) {
  auto hybrid = c.HybridBlocks(allow);
  c.DropLookup();
  const auto count = static_cast<size_t>(c.Active());
  if (tagged) {
    Set->BuildTagged(count, [&c, &hybrid](const dnsset::Set::TaggedSink& add) {
      c.EachSetDomain(hybrid, [&add](std::string_view d, int64_t feed) { add(d, static_cast<uint32_t>(feed)); });
    });
  } else {
    Set->Build(count, [&c, &hybrid](const dnsset::Set::NameSink& add) {
      c.EachSetDomain(hybrid, [&add](std::string_view d, int64_t) { add(d); });
    });
  }
  setBuilt_ = true;
  setMeta("dns_hybrid_blocks", Joined(hybrid, "\n"));
  log(fmt::format("suffix-set: {} domains live, {} hybrid-excluded (allow-override kept in AGH)", Set->Len(),
                  hybrid.size()));
  return hybrid;
}

void DNSFeeds::rebuild(const Ctx& ctx, const store::Intent& in) {
  ensureFilterDir();
  const int64_t ceiling = Ceiling ? Ceiling() : capacity::Ceiling();
  const std::vector<std::string> allow = allowRuleDomains();
  // The same caches, feeds, allow rules and served file compile to what is already in
  // place: a quiet cycle then reads no list, writes nothing and asks AdGuard Home nothing.
  std::string inputs = compileInputs(in, allow, ceiling);
  if (inputs == lastInputs_) return;

  int64_t enabled = 0, active = 0, naive = 0, subsumed = 0;
  {
    BlocklistCompile c(ceiling, Index != nullptr);
    std::vector<std::string> notLoaded;
    for (const auto& f : in.DNSFeeds) {
      if (f.Enabled != 1) continue;
      ++enabled;
      if (c.CeilingReached()) {
        notLoaded.push_back(f.Name);
        continue;
      }
      if (!c.AddFeed(f.ID, cachePath(f.ID))) notLoaded.push_back(f.Name + " (partially loaded)");
    }
    if (!notLoaded.empty()) {
      const std::string list = Joined(notLoaded, ", ");
      setMeta("dns_over_capacity",
              fmt::format("{} feeds not loaded (box safely holds ~{} domains): {}", notLoaded.size(), ceiling, list));
      log(fmt::format("OVER CAPACITY: loaded {} domains (ceiling {}); {} enabled feeds NOT loaded: {}", c.Loaded(),
                      ceiling, notLoaded.size(), list));
    } else {
      setMeta("dns_over_capacity", "");
    }

    if (enabled > 0 && c.Loaded() == 0 && fs::Exists(servedPath())) {
      log("rebuild: union empty but a served blocklist exists \u2014 keeping last-good");
      // A fresh process has no set yet: "as it was" is what the served file says.
      if (!setBuilt_) restoreSetFromServed(ceiling, allow);
      compiled_ = true;
      lastInputs_ = std::move(inputs);
      return;
    }

    c.Finish();
    c.WriteFile(servedPath(), enabled);
    // The set keeps each of its names' feed, so the index holds only the rules it lacks.
    if (Set) {
      const auto hybrid = installSet(c, allow, Index != nullptr);
      if (Index) c.BuildIndex(*Index, Set, hybrid);
    } else if (Index) {
      c.BuildIndex(*Index, nullptr, c.HybridBlocks(allow));
    }
    active = c.Active();
    naive = c.Naive();
    subsumed = c.Subsumed();
  }
  ReturnFreedMemory();
  compiled_ = true;
  // The new blocklist is part of what the next cycle compares against.
  lastInputs_ = compileInputs(in, allow, ceiling);
  setMeta("dns_active_domains", std::to_string(active));
  setMeta("dns_feeds_naive_sum", std::to_string(naive));
  log(fmt::format("rebuilt blocklist: {} active domains (naive sum {} across {} feeds; {} subsumed)", active, naive,
                  enabled, subsumed));
  aghRefresh(ctx);
}

void DNSFeeds::aghRefresh(const Ctx& ctx) {
  const std::string base = AGHAddr.empty() ? std::string(agh::kControlBase) : AGHAddr;
  const std::string body = R"({"whitelist":false})";
  try {
    // AdGuard Home's control API sits behind the control account that the rendered
    // configuration sets up; an unauthenticated refresh would only get a 401.
    std::optional<agh::ControlCredential> cred;
    try {
      cred = agh::ReadControlCredential(St);
    } catch (const std::exception&) {
      cred.reset();
    }
    if (cred) {
      agh::Client(*cred, base).Post(ctx, "/control/filtering/refresh", body, kAGHRefreshTimeout);
    } else {
      http::Post(ctx, base + "/control/filtering/refresh", body, "application/json", kAGHRefreshTimeout);
    }
  } catch (const std::exception& e) {
    log(std::string("agh refresh: ") + e.what());
  }
}

}  // namespace brx::workers
