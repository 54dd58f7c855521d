#include "workers/feedindex.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "common/json.h"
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

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

}  // namespace

std::string normDomainKey(std::string_view text) {
  std::string key(KeyView(text));
  for (char& c : key) c = LowerASCII(c);
  return key;
}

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

FeedIndex::FeedIndex() : mu_(std::make_unique<dnsset::StripedRWLock>()) { SetEntries({}); }
FeedIndex::~FeedIndex() = default;

void FeedIndex::SetEntries(std::vector<FeedEntry> entries) {
  auto table = std::make_shared<Table>();
  int bits = 0;
  while (bits < 30 && (size_t{4} << bits) < entries.size()) ++bits;
  table->shift = 64 - bits;
  const Table& t = *table;
  std::sort(entries.begin(), entries.end(), [&t](const FeedEntry& a, const FeedEntry& b) {
    const auto ba = t.Bucket(a.h), bb = t.Bucket(b.h);
    return ba != bb ? ba < bb : static_cast<uint32_t>(a.h) < static_cast<uint32_t>(b.h);
  });
  table->dir.assign((size_t{1} << bits) + 1, 0);
  // dir[b] = the first entry whose bucket is b or later.
  size_t at = 0;
  for (size_t b = 0; b < (size_t{1} << bits); ++b) {
    while (at < entries.size() && t.Bucket(entries[at].h) < b) ++at;
    table->dir[b] = static_cast<uint32_t>(at);
  }
  table->dir.back() = static_cast<uint32_t>(entries.size());

  std::map<uint32_t, uint32_t> slotOf;
  for (const auto& e : entries) slotOf.emplace(e.feed, 0);
  const bool narrow = slotOf.size() <= std::numeric_limits<uint16_t>::max() + size_t{1};
  for (auto& [feed, slot] : slotOf) {
    slot = static_cast<uint32_t>(table->feeds.size());
    table->feeds.push_back(feed);
  }
  table->low.reserve(entries.size());
  if (narrow) table->slot.reserve(entries.size());
  else table->wide.reserve(entries.size());
  for (const auto& e : entries) {
    table->low.push_back(static_cast<uint32_t>(e.h));
    if (narrow) table->slot.push_back(static_cast<uint16_t>(slotOf[e.feed]));
    else table->wide.push_back(e.feed);
  }
  std::vector<FeedEntry>().swap(entries);
  std::shared_ptr<const Table> next = std::move(table);
  {
    dnsset::StripedRWLock::Writer lk(*mu_);
    idx_.swap(next);
  }
  // The old list (millions of entries) is freed here, outside the lock.
}

std::optional<int64_t> FeedIndex::FeedOfHash(uint64_t h) const {
  dnsset::StripedRWLock::Reader lk(*mu_);
  const Table& t = *idx_;
  const size_t b = t.Bucket(h);
  const uint32_t want = static_cast<uint32_t>(h);
  const auto first = t.low.begin() + t.dir[b], last = t.low.begin() + t.dir[b + 1];
  const auto it = std::lower_bound(first, last, want);
  if (it == last || *it != want) return std::nullopt;
  const size_t i = static_cast<size_t>(it - t.low.begin());
  return static_cast<int64_t>(t.wide.empty() ? t.feeds[t.slot[i]] : t.wide[i]);
}

std::optional<int64_t> FeedIndex::Feed(std::string_view text) const {
  const auto h = keyHash(text);
  if (!h) return std::nullopt;
  return FeedOfHash(*h);
}

size_t FeedIndex::Size() const {
  dnsset::StripedRWLock::Reader lk(*mu_);
  return idx_->low.size();
}

void FeedHits::Record(std::string_view text) {
  if (!idx_) return;
  const auto h = keyHash(text);
  if (!h) return;
  const auto feed = idx_->FeedOfHash(*h);
  if (!feed) return;
  Shard& sh = shards_[dnsset::ThreadStripe() % kShards];
  std::lock_guard lk(sh.mu);
  for (auto& [id, n] : sh.n) {
    if (id == *feed) {
      ++n;
      return;
    }
  }
  sh.n.emplace_back(*feed, 1);
}

std::map<int64_t, uint64_t> FeedHits::Snapshot() const {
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
  for (Shard& sh : shards_) {
    std::lock_guard slk(sh.mu);
    sh.n.clear();
  }
  base_ = std::move(counts);
}

std::string MarshalFeedHits(const std::map<int64_t, uint64_t>& counts) {
  // Members in the byte order of their names, the way the saved form has always read.
  std::map<std::string, uint64_t> byName;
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
    int64_t feed = 0;
    const char* end = name.data() + name.size();
    auto [p, ec] = std::from_chars(name.data(), end, feed);
    if (ec != std::errc() || p != end || !v.is_number_unsigned()) continue;
    out[feed] = v.get<uint64_t>();
  }
  return out;
}

}  // namespace brx::workers
