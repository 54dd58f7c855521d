/*
 * Attributes blocked names to the feeds that contributed them, and counts blocked queries per
 * feed. A rule or name is reduced to a key and hashed with 64-bit FNV-1a. Build packs every (hash,
 * feed) pair into an immutable Table and swaps it in under a striped writer lock, so Feed,
 * FeedOfHash, FeedsOf and Size always read one whole table. FeedHits resolves blocked names
 * through that index into per-thread shards, which Snapshot sums over a base that Load replaces.
 */
#include "workers/feedindex.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/json.h"
#include "common/number.h"
#include "common/strings.h"

namespace brx::workers {

namespace {

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The key's bytes within text, before lower-casing.
std::string_view KeyView(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return {};
  if (auto cut = s.find_last_of(" \t"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  if (s.substr(0, 2) == "||") s.remove_prefix(2);
  if (!s.empty() && s.back() == '^') s.remove_suffix(1);
  return TrimSpace(s);
}

// The 64-bit FNV-1a offset basis and prime. hkey, keyHash and LowerKey all use them, so one key
// hashes the same whichever path computed it.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

}  // namespace

std::string normDomainKey(std::string_view text) {
  std::string key(KeyView(text));
  for (char& c : key) c = LowerASCII(c);
  return key;
}

// Hashes the bytes as given, with no lower-casing, so callers pass a key that is already
// normalised.
uint64_t hkey(std::string_view key) {
  uint64_t h = kFnvOffset;
  for (unsigned char c : key) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::optional<uint64_t> keyHash(std::string_view text) {
  const std::string_view key = KeyView(text);
  if (key.empty()) return std::nullopt;
  uint64_t h = kFnvOffset;
  for (char c : key) {
    h ^= static_cast<unsigned char>(LowerASCII(c));
    h *= kFnvPrime;
  }
  return h;
}

FeedEntry entryFor(std::string_view rule, int64_t feed) {
  return FeedEntry{hkey(normDomainKey(rule)), static_cast<uint32_t>(feed)};
}

// An empty table is installed at once, so idx_ is never null and a lookup before the first Build
// simply misses: one empty bucket, and Find stops at lower_bound.
FeedIndex::FeedIndex() : mu_(std::make_unique<dnsset::StripedRWLock>()) { SetEntries({}); }
FeedIndex::~FeedIndex() = default;

void FeedIndex::SetEntries(std::vector<FeedEntry> entries) {
  Build(entries.size(), [&entries](const EntrySink& add) {
    for (const auto& e : entries) add(e);
  });
}

// At most one of slot8, slot16 and wide is filled, according to the number of distinct feeds. With
// none filled, every entry belongs to the single feed.
uint32_t FeedIndex::Table::FeedAt(size_t i) const {
  if (!slot8.empty()) return feeds[slot8[i]];
  if (!slot16.empty()) return feeds[slot16[i]];
  if (!wide.empty()) return wide[i];
  return feeds.front();  // a single feed
}

void FeedIndex::Build(size_t count, const std::function<void(const EntrySink&)>& each) { Build(count, each, nullptr, 0); }

void FeedIndex::Build(size_t count, const std::function<void(const EntrySink&)>& each,
                      std::shared_ptr<const dnsset::Set> names, size_t held) {
  auto table = std::make_shared<Table>();
  table->names = std::move(names);
  table->held = table->names ? held : 0;
  int bits = 0;
  while (bits < 30 && (size_t{8} << bits) < count) ++bits;
  // Chooses the fewest power-of-two buckets averaging at most eight entries each, capped at 2^30.
  // For 100 entries: 8<<4 = 128 ≥ 100, so bits is 4, giving 16 buckets and shift 60, and the
  // bucket is the hash's top four bits. With bits 0 the shift is 64, which Bucket handles without
  // shifting.
  table->shift = 64 - bits;
  Table& t = *table;
  const size_t buckets = size_t{1} << bits;
  // First the size of every bucket and the distinct feeds, then each entry straight into
  // its bucket's part of the arrays, then every bucket (a handful of entries) sorted.
  t.dir.assign(buckets + 1, 0);
  // Feeds are keyed in ascending order, so feeds ends up sorted and each feed's slot is its rank.
  std::map<uint32_t, uint32_t> slotOf;
  size_t total = 0;
  each([&](const FeedEntry& e) {
    // Counted at b+1 so that the running sum below leaves bucket b spanning dir[b] to dir[b+1].
    ++t.dir[t.Bucket(e.h) + 1];
    slotOf.emplace(e.feed, 0);
    ++total;
  });
  for (size_t b = 0; b < buckets; ++b) t.dir[b + 1] += t.dir[b];
  for (auto& [feed, slot] : slotOf) {
    slot = static_cast<uint32_t>(t.feeds.size());
    t.feeds.push_back(feed);
  }
  const size_t nfeeds = t.feeds.size();
  t.low.resize(total);
  // Up to 256 feeds fit a uint8 rank and up to 65,536 a uint16 rank; beyond that the feed id
  // itself is stored.
  if (nfeeds > 65536) t.wide.resize(total);
  else if (nfeeds > 256) t.slot16.resize(total);
  else if (nfeeds > 1) t.slot8.resize(total);
  // One write cursor per bucket. The second pass must yield exactly the entries counted in the
  // first.
  std::vector<uint32_t> at(t.dir.begin(), t.dir.end() - 1);
  uint32_t lastFeed = 0, lastSlot = 0;
  bool haveLast = false;
  each([&](const FeedEntry& e) {
    const size_t i = at[t.Bucket(e.h)]++;
    t.low[i] = static_cast<uint32_t>(e.h);
    if (!haveLast || e.feed != lastFeed) {  // feeds come in runs: one map lookup a run
      lastFeed = e.feed;
      lastSlot = slotOf[e.feed];
      haveLast = true;
    }
    if (!t.wide.empty()) t.wide[i] = e.feed;
    else if (!t.slot16.empty()) t.slot16[i] = static_cast<uint16_t>(lastSlot);
    else if (!t.slot8.empty()) t.slot8[i] = static_cast<uint8_t>(lastSlot);
  });
  std::vector<uint32_t>().swap(at);
  for (size_t b = 0; b < buckets; ++b) {
    // Insertion sort by the low half, the feed moving along.
    for (size_t i = t.dir[b] + 1; i < t.dir[b + 1]; ++i) {
      const uint32_t low = t.low[i], feed = t.wide.empty() ? 0 : t.wide[i];
      const uint16_t s16 = t.slot16.empty() ? 0 : t.slot16[i];
      const uint8_t s8 = t.slot8.empty() ? 0 : t.slot8[i];
      size_t j = i;
      // The strict > keeps the sort stable, so equal low halves stay in the order they were given.
      for (; j > t.dir[b] && t.low[j - 1] > low; --j) {
        t.low[j] = t.low[j - 1];
        if (!t.wide.empty()) t.wide[j] = t.wide[j - 1];
        if (!t.slot16.empty()) t.slot16[j] = t.slot16[j - 1];
        if (!t.slot8.empty()) t.slot8[j] = t.slot8[j - 1];
      }
      t.low[j] = low;
      if (!t.wide.empty()) t.wide[j] = feed;
      if (!t.slot16.empty()) t.slot16[j] = s16;
      if (!t.slot8.empty()) t.slot8[j] = s8;
    }
  }
  std::shared_ptr<const Table> next = std::move(table);
  {
    dnsset::StripedRWLock::Writer lk(*mu_);
    idx_.swap(next);
  }
  // The old list (millions of entries) is freed here, outside the lock.
}

// Finds the bucket from the top bits, then binary-searches its low halves. When a hash was given
// twice (the same key from two feeds), the first entry given wins.
std::optional<int64_t> FeedIndex::Table::Find(uint64_t h) const {
  const size_t b = Bucket(h);
  const uint32_t want = static_cast<uint32_t>(h);
  const auto first = low.begin() + dir[b], last = low.begin() + dir[b + 1];
  const auto it = std::lower_bound(first, last, want);
  if (it == last || *it != want) return std::nullopt;
  return static_cast<int64_t>(FeedAt(static_cast<size_t>(it - low.begin())));
}

std::optional<int64_t> FeedIndex::FeedOfHash(uint64_t h) const {
  dnsset::StripedRWLock::Reader lk(*mu_);
  return idx_->Find(h);
}

// The entries come first, and only a miss there asks the set for its tag for the key.
std::optional<int64_t> FeedIndex::Table::FeedOfKey(std::string_view key, uint64_t h) const {
  if (auto feed = Find(h)) return feed;
  if (!names) return std::nullopt;
  const auto tag = names->TagOf(key);
  if (!tag) return std::nullopt;
  return static_cast<int64_t>(*tag);
}

namespace {

// The key of text lower-cased into small (or large, when longer) with its hash; nothing
// for an empty key.
std::optional<std::pair<std::string_view, uint64_t>> LowerKey(std::string_view text, char (&small)[256],
                                                              std::string& large) {
  // Lower-cases and hashes in one pass. The view points into small or large, which must outlive
  // it; only keys over 256 bytes allocate.
  const std::string_view raw = KeyView(text);
  if (raw.empty()) return std::nullopt;
  char* key = small;
  if (raw.size() > sizeof(small)) {
    large.resize(raw.size());
    key = large.data();
  }
  uint64_t h = kFnvOffset;
  for (size_t i = 0; i < raw.size(); ++i) {
    key[i] = LowerASCII(raw[i]);
    h ^= static_cast<unsigned char>(key[i]);
    h *= kFnvPrime;
  }
  return std::pair{std::string_view(key, raw.size()), h};
}

}  // namespace

std::optional<int64_t> FeedIndex::Feed(std::string_view text) const {
  char small[256];
  std::string large;
  const auto key = LowerKey(text, small, large);
  if (!key) return std::nullopt;
  // Keying and hashing happen before the lock is taken, so the lock covers only the search.
  dnsset::StripedRWLock::Reader lk(*mu_);
  return idx_->FeedOfKey(key->first, key->second);
}

void FeedIndex::FeedsOf(std::span<const dnsset::BlockedName> names, std::vector<std::optional<int64_t>>& out) const {
  out.assign(names.size(), std::nullopt);
  if (names.empty()) return;
  char small[256];
  std::string large;
  dnsset::StripedRWLock::Reader lk(*mu_);
  const Table& t = *idx_;
  for (size_t i = 0; i < names.size(); ++i) {
    const dnsset::BlockedName& b = names[i];
    // A name the set looked at as spelled is in canonical form, and so its own key (no
    // blank, no "||", no "^"): the entries first, as for any text, then the set's finding.
    if (b.match && b.set && b.set == t.names.get()) {
      // The name is hashed as spelled with hkey, skipping KeyView and lower-casing.
      if (!t.low.empty()) {
        if (auto feed = t.Find(hkey(b.name))) {
          out[i] = feed;
          continue;
        }
      }
      // Without an entry, only an exact, tagged match from that set yields a feed; otherwise the
      // name stays unattributed.
      if (b.match->exact && b.match->tag) out[i] = static_cast<int64_t>(*b.match->tag);
      continue;
    }
    if (const auto key = LowerKey(b.name, small, large)) out[i] = t.FeedOfKey(key->first, key->second);
  }
}

size_t FeedIndex::Size() const {
  dnsset::StripedRWLock::Reader lk(*mu_);
  return idx_->low.size() + idx_->held;
}

void FeedHits::Add(std::span<const std::pair<int64_t, uint64_t>> counts) {
  // A shard is chosen by thread stripe, so threads on different stripes never contend. Its flat
  // list is searched linearly.
  Shard& sh = shards_[dnsset::ThreadStripe() % kShards];
  std::lock_guard lk(sh.mu);
  for (const auto& c : counts) {
    auto it = std::find_if(sh.n.begin(), sh.n.end(), [&c](const auto& p) { return p.first == c.first; });
    if (it == sh.n.end()) sh.n.emplace_back(c);
    else it->second += c.second;
  }
}

void FeedHits::Record(std::string_view text) {
  if (!idx_) return;
  if (const auto feed = idx_->Feed(text)) {
    const std::pair<int64_t, uint64_t> one{*feed, 1};
    Add(std::span(&one, 1));
  }
}

void FeedHits::RecordBlocked(std::span<const dnsset::BlockedName> names) {
  if (!idx_ || names.empty()) return;
  // Reused by each forwarder thread for its batches.
  thread_local std::vector<std::optional<int64_t>> feeds;
  thread_local std::vector<std::pair<int64_t, uint64_t>> sums;
  idx_->FeedsOf(names, feeds);
  // A batch holds a few feeds: added up here, the shard's lock taken once.
  sums.clear();
  for (const auto& f : feeds) {
    if (!f) continue;
    auto it = std::find_if(sums.begin(), sums.end(), [&f](const auto& p) { return p.first == *f; });
    if (it == sums.end()) sums.emplace_back(*f, 1);
    else ++it->second;
  }
  if (!sums.empty()) Add(sums);
}

std::map<int64_t, uint64_t> FeedHits::Snapshot() const {
  // Takes base_'s mutex, then each shard's in turn, the same order Load uses.
  std::lock_guard lk(mu_);
  std::map<int64_t, uint64_t> out = base_;
  for (Shard& sh : shards_) {
    std::lock_guard slk(sh.mu);
    for (const auto& [id, n] : sh.n) out[id] += n;
  }
  return out;
}

void FeedHits::Load(std::map<int64_t, uint64_t> counts) {
  std::lock_guard lk(mu_);
  // The shards are emptied and the base replaced, so the loaded map becomes the whole total.
  for (Shard& sh : shards_) {
    std::lock_guard slk(sh.mu);
    sh.n.clear();
  }
  base_ = std::move(counts);
}

std::string MarshalFeedHits(const std::map<int64_t, uint64_t>& counts) {
  // Members in the byte order of their names, the way the saved form has always read.
  std::map<std::string, uint64_t> byName;
  // Names sort as strings, so {3:12, 7:1, 12:5} is written as {"12":5,"3":12,"7":1}.
  for (const auto& [feed, n] : counts) byName[std::to_string(feed)] = n;
  Json j = Json::object();
  for (const auto& [name, n] : byName) j[name] = n;
  return MarshalJSON(j);
}

std::map<int64_t, uint64_t> ParseFeedHits(std::string_view json) {
  std::map<int64_t, uint64_t> out;
  Json j;
  try {
    j = ParseJSON(json);
  } catch (const std::exception&) {
    return out;
  }
  if (!j.is_object()) return out;
  for (const auto& [name, v] : j.items()) {
    const auto feed = ParseNumber<int64_t>(name);
    // Skips members whose name ParseNumber refuses or whose value is not an unsigned JSON number,
    // such as a negative count.
    if (!feed || !v.is_number_unsigned()) continue;
    out[*feed] = v.get<uint64_t>();
  }
  return out;
}

}  // namespace brx::workers
