// One blocklist compile: the cache files of the enabled feeds are read one after another
// into a deduplicated union (at most `ceiling` lines), sorted, stripped of rules that a
// listed parent domain already covers, and written as blocklist.txt; the active plain
// rules become the forwarder's domain set. Lines live in one arena and are handled as
// views, so a compile costs a few dozen bytes per line beyond the text itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dnsset/set.h"
#include "workers/feedindex.h"

namespace brx::workers {

// Mode of every file the filter directory serves (the blocklist and the feed caches).
inline constexpr unsigned kServedFileMode = 0644;

// A text file written line by line under path + ".new" through a 1 MiB buffer, then moved
// over path by Commit. Dropped without Commit, the temporary file is removed. The file gets
// exactly `mode`, whatever the umask. Every failure is a brx::Error of kind IO.
class LineFile {
 public:
  LineFile(std::string path, unsigned mode);  // throws "open <path>.new: <reason>" (IO)
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  void Line(std::string_view line);  // appends line and a newline
  // Flushes, closes and moves the file into place; throws on any failure.
  void Commit();

 private:
  std::string path_, tmp_;
  void* f_ = nullptr;  // FILE*
};

// name, then each parent after a dot: a.b.example, b.example, example.
std::vector<std::string_view> ancestorsIncl(std::string_view name);

class BlocklistCompile {
 public:
  // attribute: remember which feed each loaded line came from, for BuildIndex.
  BlocklistCompile(int64_t ceiling, bool attribute);
  ~BlocklistCompile();
  BlocklistCompile(const BlocklistCompile&) = delete;
  BlocklistCompile& operator=(const BlocklistCompile&) = delete;

  // Reads one cache file. A missing or unreadable file adds nothing. Returns false when the
  // ceiling stopped the read part-way (the feed is then partially loaded).
  bool AddFeed(int64_t feed, const std::string& path);
  // Reads a compiled blocklist.txt back (its header skipped), for a set to start from.
  bool AddServed(const std::string& path);
  bool CeilingReached() const { return ceilingReached_; }
  size_t Loaded() const;
  int64_t Naive() const { return naive_; }
  // Installs in idx, for every line a feed brought, the feed that brought it first. The
  // lines that names (built by EachSetDomain from this compile with their feeds, or null)
  // holds under their own key are left to it. Call after Finish.
  void BuildIndex(FeedIndex& idx, std::shared_ptr<const dnsset::Set> names, const std::vector<std::string>& hybrid) const;

  // Sorts the union and marks the subsumed lines; call once, after the last AddFeed.
  void Finish();
  int64_t Active() const;
  int64_t Subsumed() const { return subsumed_; }

  // Writes path + ".new" (header and active lines) and moves it over path. Throws.
  void WriteFile(const std::string& path, int64_t enabledFeeds) const;
  // Of the given allow domains, the nearest active plain domain at or above each one;
  // sorted, each once.
  std::vector<std::string> HybridBlocks(const std::vector<std::string>& allowDomains) const;
  // Hands each active plain domain, without the hybrid blocks, to add with the feed that
  // brought it (-1 for none or without attribution); views into this compile.
  void EachSetDomain(const std::vector<std::string>& hybrid,
                     const std::function<void(std::string_view, int64_t)>& add) const;
  // Frees the lookup table (a sixth of a compile's memory) before the set is built beside
  // the lines; HybridBlocks may not be called afterwards.
  void DropLookup();

 private:
  struct Table;
  bool read(const std::string& path, int64_t feed, bool skipHeader);
  // Index of an active plain rule for domain, or -1.
  int64_t activePlain(std::string_view domain) const;

  int64_t ceiling_;
  bool attribute_;
  bool ceilingReached_ = false;
  bool finished_ = false;
  int64_t naive_ = 0;
  int64_t subsumed_ = 0;
  std::unique_ptr<Table> t_;
  // Where in the line arena each read began (chunk, offset), and its feed: the lines keep
  // their place in the arena when Finish sorts them.
  struct ReadStart {
    size_t chunk, offset;
    int64_t feed;
  };
  std::vector<ReadStart> reads_;
  mutable std::vector<std::pair<const char*, size_t>> byAddress_;  // the chunks by address
  int64_t feedOf(std::string_view line) const;
  bool inSet(size_t i, const std::vector<std::string>& hybrid) const;
  std::vector<bool> dropped_;  // by union index, after Finish: subsumed
};

}  // namespace brx::workers
