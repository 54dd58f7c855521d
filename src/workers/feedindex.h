// Which blocklist feed is behind a blocked name: FeedIndex maps every compiled rule to the
// feed that contributed it (replaced whole after each compile), and FeedHits counts
// blocked queries per feed through it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dnsset/set.h"
#include "dnsset/stripedlock.h"

namespace brx::workers {

struct FeedEntry {
  uint64_t h = 0;     // hkey of the rule's key
  uint32_t feed = 0;  // feed id
};

// The attribution key of a rule or a name: the last blank-separated field, without a
// leading "||" and one trailing "^", trimmed and lower-cased.
std::string normDomainKey(std::string_view text);
// 64-bit FNV-1a of the key's bytes.
uint64_t hkey(std::string_view key);
// hkey(normDomainKey(text)) without building the key; nothing for an empty key.
std::optional<uint64_t> keyHash(std::string_view text);
FeedEntry entryFor(std::string_view rule, int64_t feed);

class FeedIndex {
 public:
  FeedIndex();
  ~FeedIndex();
  // Sorts by hash and installs the list; lookups running meanwhile finish on the old one.
  void SetEntries(std::vector<FeedEntry> entries);
  // The same from entries handed over one at a time: each is called twice and must give
  // the same entries both times, count of them. Nothing is copied out first.
  using EntrySink = std::function<void(const FeedEntry&)>;
  void Build(size_t count, const std::function<void(const EntrySink&)>& each);
  // The same where the domain set holds, tagged with its feed, the held rules whose key is
  // the set's own spelling of the name; they are not given again among the entries.
  void Build(size_t count, const std::function<void(const EntrySink&)>& each, std::shared_ptr<const dnsset::Set> names,
             size_t held);
  // The feed that contributed the rule with the same key, if any. Allocates nothing and
  // writes to no shared memory for keys of DNS length, as the hit counting of every
  // blocked query needs.
  std::optional<int64_t> Feed(std::string_view text) const;
  // The same by keyHash, among the entries given to Build only.
  std::optional<int64_t> FeedOfHash(uint64_t h) const;
  // Feed of each blocked name, in order, into out (resized to match), under one hold on the
  // list: where the set that blocked a name is the one this index reads and looked at the
  // name as it is spelled, its finding stands in for a second lookup in the set.
  void FeedsOf(std::span<const dnsset::BlockedName> names, std::vector<std::optional<int64_t>>& out) const;
  size_t Size() const;

 private:
  // A directory by the top bits of the hash over entries sorted by (bucket, low 32 bits),
  // about six a bucket, so a lookup touches two or three cache lines. An entry keeps only
  // the low 32 bits of its hash (the bucket holds the top ones) and a slot into the list of
  // distinct feeds, as narrow as their number allows (none at all for a single feed): 4 to
  // 6 bytes a rule instead of 16. Two keys agreeing on both parts are taken for one
  // another, about once in 2^32 lookups of an unlisted name: harmless for counters.
  struct Table {
    std::vector<uint32_t> low;
    std::vector<uint8_t> slot8;    // index into feeds, up to 256 of them
    std::vector<uint16_t> slot16;  // the same up to 65,536
    std::vector<uint32_t> wide;    // the feed itself, when there are more
    std::vector<uint32_t> feeds;
    std::vector<uint32_t> dir;
    int shift = 64;
    std::shared_ptr<const dnsset::Set> names;  // the rules held in the set
    size_t held = 0;
    size_t Bucket(uint64_t h) const { return shift == 64 ? 0 : static_cast<size_t>(h >> shift); }
    uint32_t FeedAt(size_t i) const;
    std::optional<int64_t> Find(uint64_t h) const;
    // Feed for text (keyed, lower case in key, hash h of it).
    std::optional<int64_t> FeedOfKey(std::string_view key, uint64_t h) const;
  };

  // A lookup holds its thread's stripe for the search (well under a microsecond); a new
  // list waits for searches in progress, and no lookup pays for reference counting.
  std::unique_ptr<dnsset::StripedRWLock> mu_;
  std::shared_ptr<const Table> idx_;
};

// Per-feed counters of blocked queries; cumulative, saved by the daemon. Recording runs on
// many forwarder threads at once: each thread counts in its own shard under its own
// mutex, and Snapshot adds the shards up.
class FeedHits {
 public:
  explicit FeedHits(std::shared_ptr<const FeedIndex> idx) : idx_(std::move(idx)) {}

  // Adds one to the feed behind text, when the index knows it.
  void Record(std::string_view text);
  // The same for each of the names a forwarder blocked in one batch, taking each lock once.
  void RecordBlocked(std::span<const dnsset::BlockedName> names);
  std::map<int64_t, uint64_t> Snapshot() const;
  void Load(std::map<int64_t, uint64_t> counts);

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::pair<int64_t, uint64_t>> n;  // a few feeds: a flat list beats a map
  };

  void Add(std::span<const std::pair<int64_t, uint64_t>> counts);

  std::shared_ptr<const FeedIndex> idx_;
  mutable std::mutex mu_;  // base_; taken before any shard's mutex
  std::map<int64_t, uint64_t> base_;
  mutable std::array<Shard, kShards> shards_;
};

// The settings form of the counters: {"3":12,"7":1}. Unreadable text or members give an
// empty map or are skipped, so a damaged value never stops the daemon.
std::string MarshalFeedHits(const std::map<int64_t, uint64_t>& counts);
std::map<int64_t, uint64_t> ParseFeedHits(std::string_view json);

}  // namespace brx::workers
