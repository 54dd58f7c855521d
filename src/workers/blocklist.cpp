/*
 * Compiles blocklist feed files into one deduplicated served list. Each line read is copied once
 * into an append-only arena and indexed by an open-addressing hash table, so duplicates across
 * feeds are dropped as they arrive. Finish sorts the lines and marks every plain "||name^" rule
 * whose parent domain is also listed; WriteFile, HybridBlocks, BuildIndex and EachSetDomain then
 * read that result, and any further read throws. With attribution on, each read records where in
 * the arena it started, so a line's feed is found from its address alone. LineFile writes to a
 * ".new" file and renames it over the target only in Commit.
 */
#include "workers/blocklist.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "common/error.h"
#include "common/strings.h"
#include "workers/feedparse.h"

namespace brx::workers {

namespace {

// Every failure of a file step is an IO error: callers decide on the kind, not the text.
[[noreturn]] void ThrowIO(const std::string& text) { throw Error(text, ErrorKind::IO); }

std::string ErrnoText(const char* op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, std::strerror(errno));
}

}  // namespace

// The real path is untouched until Commit renames the finished temporary over it, so readers see
// either the old file or the whole new one.
LineFile::LineFile(std::string path, unsigned mode) : path_(std::move(path)), tmp_(path_ + ".new") {
  const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) ThrowIO(ErrnoText("open", tmp_));
  // AdGuard Home and the filter server read these files whatever umask the daemon runs
  // under, so the mode is set outright.
  FILE* f = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? ::fdopen(fd, "w") : nullptr;
  // fd is still raw here, so it is closed by hand; the half-made temporary is removed before
  // throwing.
  if (!f) {
    const std::string err = ErrnoText("open", tmp_);
    ::close(fd);
    ::unlink(tmp_.c_str());
    ThrowIO(err);
  }
  static constexpr size_t kWriteBuffer = 1u << 20;
  std::setvbuf(f, nullptr, _IOFBF, kWriteBuffer);
  f_ = f;
}

// Reached with f_ still set only when Commit never ran or was never reached, so an abandoned write
// removes its temporary and leaves the old file in place.
LineFile::~LineFile() {
  if (!f_) return;
  std::fclose(static_cast<FILE*>(f_));
  ::unlink(tmp_.c_str());
}

// Write errors are not checked per line; the stream's error flag is tested once in Commit.
void LineFile::Line(std::string_view line) {
  FILE* f = static_cast<FILE*>(f_);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
}

void LineFile::Commit() {
  // Clearing f_ first keeps the destructor from closing the stream a second time on either path,
  // and a second Commit throws instead of touching a closed stream.
  FILE* f = static_cast<FILE*>(std::exchange(f_, nullptr));
  if (!f) ThrowIO("write " + tmp_ + ": already closed");
  if (std::fflush(f) != 0 || std::ferror(f)) {
    const std::string err = ErrnoText("write", tmp_);
    std::fclose(f);
    ::unlink(tmp_.c_str());
    ThrowIO(err);
  }
  if (std::fclose(f) != 0) {
    const std::string err = ErrnoText("close", tmp_);
    ::unlink(tmp_.c_str());
    ThrowIO(err);
  }
  if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const std::string err = fmt::format("rename {} {}: {}", tmp_, path_, std::strerror(errno));
    ::unlink(tmp_.c_str());
    ThrowIO(err);
  }
}

// Yields the name and then each suffix after a dot, as views into the argument: "a.b.com" gives
// "a.b.com", "b.com", "com".
std::vector<std::string_view> ancestorsIncl(std::string_view name) {
  std::vector<std::string_view> out;
  for (;;) {
    out.push_back(name);
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return out;
}

// Open addressing over views into an append-only arena. A slot holds the upper half of the
// line's hash (to skip most string compares) and its union index plus one (0 = free).
struct BlocklistCompile::Table {
  // Slot counts stay powers of two so Mask can replace a modulo. Chunks never move once allocated,
  // so every view in lines stays valid while the table grows.
  static constexpr size_t kChunk = 4u << 20;
  static constexpr size_t kInitialSlots = 1u << 21;  // room for 2,097,152 lines up front

  std::vector<std::unique_ptr<char[]>> chunks;
  size_t used = 0, chunkCap = 0;
  std::vector<std::string_view> lines;
  std::vector<uint64_t> slots = std::vector<uint64_t>(kInitialSlots, 0);

  static uint64_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  size_t Mask() const { return slots.size() - 1; }

  // Linear probing ends at the first free slot; a tag match is confirmed by a full string compare.
  int64_t Find(std::string_view s) const {
    const uint64_t h = Hash(s);
    const uint64_t tag = h >> 32;
    for (size_t i = h & Mask();; i = (i + 1) & Mask()) {
      const uint64_t v = slots[i];
      if (v == 0) return -1;
      const uint32_t idx = static_cast<uint32_t>(v) - 1;
      if ((v >> 32) == tag && lines[idx] == s) return idx;
    }
  }

  void Place(std::string_view s, uint32_t idx) {
    const uint64_t h = Hash(s);
    size_t i = h & Mask();
    while (slots[i] != 0) i = (i + 1) & Mask();
    slots[i] = ((h >> 32) << 32) | (static_cast<uint64_t>(idx) + 1);
  }

  void Rehash(size_t n) {
    slots.assign(n, 0);
    for (size_t i = 0; i < lines.size(); ++i) Place(lines[i], static_cast<uint32_t>(i));
  }

  // A line that does not fit in what is left of the current chunk starts a new chunk of at least
  // kChunk bytes, and the old chunk's remainder goes unused.
  std::string_view Copy(std::string_view s) {
    if (s.size() > chunkCap - used) {
      chunkCap = std::max(kChunk, s.size());
      chunks.push_back(std::make_unique_for_overwrite<char[]>(chunkCap));
      used = 0;
    }
    char* p = chunks.back().get() + used;
    std::memcpy(p, s.data(), s.size());
    used += s.size();
    return {p, s.size()};
  }

  void Add(std::string_view s) {
    // Keeps the load at or below 70%: with 2,097,152 slots, adding the 1,468,007th line doubles
    // the table first, because 1,468,007 × 10 exceeds 2,097,152 × 7.
    if ((lines.size() + 1) * 10 > slots.size() * 7) Rehash(slots.size() * 2);
    lines.push_back(Copy(s));
    Place(lines.back(), static_cast<uint32_t>(lines.size() - 1));
  }
};

BlocklistCompile::BlocklistCompile(int64_t ceiling, bool attribute)
    : ceiling_(ceiling), attribute_(attribute), t_(std::make_unique<Table>()) {}

BlocklistCompile::~BlocklistCompile() = default;

size_t BlocklistCompile::Loaded() const { return t_->lines.size(); }

int64_t BlocklistCompile::Active() const { return static_cast<int64_t>(t_->lines.size()) - subsumed_; }

bool BlocklistCompile::AddFeed(int64_t feed, const std::string& path) { return read(path, feed, false); }

bool BlocklistCompile::AddServed(const std::string& path) { return read(path, -1, true); }

// Returns false only when the ceiling cut the file short; a file that cannot be opened counts as
// whole.
bool BlocklistCompile::read(const std::string& path, int64_t feed, bool skipHeader) {
  if (finished_) throw Error("blocklist compile: feed added after Finish");
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return true;
  static constexpr size_t kReadBuffer = 1u << 20;
  std::setvbuf(f, nullptr, _IOFBF, kReadBuffer);
  char* buf = nullptr;
  size_t cap = 0;
  bool whole = true;
  // Records the arena position the next copied line will start at. If that line opens a new chunk,
  // it still sorts after this mark, so feedOf finds this read.
  if (attribute_) reads_.push_back({t_->chunks.empty() ? 0 : t_->chunks.size() - 1, t_->used, feed});
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    const std::string_view line = TrimSpace(std::string_view(buf, static_cast<size_t>(n)));
    if (line.empty() || (skipHeader && line.front() == '!')) continue;
    // naive_ counts every non-blank rule line before deduplication, for the "naive sum" in the
    // served header.
    ++naive_;
    // Old caches and hand-made files may still hold "||com^"; it must never reach the set
    // or subsume every name under the top-level domain.
    if (auto d = plainRuleDomain(line); !d.empty() && !belowTopLevel(d)) continue;
    // Duplicates are skipped before the ceiling test, so a full table still lets repeats through
    // without stopping the read.
    if (t_->Find(line) >= 0) continue;
    if (static_cast<int64_t>(t_->lines.size()) >= ceiling_) {
      ceilingReached_ = true;
      whole = false;
      break;
    }
    t_->Add(line);
  }
  std::free(buf);
  std::fclose(f);
  return whole;
}

// Finds the chunk holding the line's bytes by sorted base address, then the last read whose start
// is at or before that position. Reads append in arena order, so reads_ is already sorted.
// AddServed lines map to -1.
int64_t BlocklistCompile::feedOf(std::string_view line) const {
  if (reads_.empty()) return -1;
  const auto& chunks = t_->chunks;
  // byAddress_ is a cache, rebuilt only when the chunk count has changed since its last build.
  if (byAddress_.size() != chunks.size()) {
    byAddress_.clear();
    for (size_t k = 0; k < chunks.size(); ++k) byAddress_.emplace_back(chunks[k].get(), k);
    std::sort(byAddress_.begin(), byAddress_.end());
  }
  auto c = std::upper_bound(byAddress_.begin(), byAddress_.end(), std::make_pair(line.data(), ~size_t{0}));
  if (c == byAddress_.begin()) return -1;
  --c;
  const size_t chunk = c->second, offset = static_cast<size_t>(line.data() - c->first);
  auto r = std::upper_bound(reads_.begin(), reads_.end(), std::make_pair(chunk, offset),
                            [](const std::pair<size_t, size_t>& at, const ReadStart& s) {
                              return at.first != s.chunk ? at.first < s.chunk : at.second < s.offset;
                            });
  if (r == reads_.begin()) return -1;
  return std::prev(r)->feed;
}

// hybrid must be sorted for binary_search; HybridBlocks returns it that way.
bool BlocklistCompile::inSet(size_t i, const std::vector<std::string>& hybrid) const {
  if (dropped_[i]) return false;
  const std::string_view d = plainRuleDomain(t_->lines[i]);
  return !d.empty() && !std::binary_search(hybrid.begin(), hybrid.end(), d);
}

namespace {

// True when the set keeps d as written and d is the attribution key of "||d^": lower case,
// no blanks, no dot at either end or twice in a row, and short enough to be looked up.
bool HeldAsWritten(std::string_view d) {
  if (d.empty() || d.size() > 255 || d.front() == '.' || d.back() == '.') return false;
  char prev = 0;
  for (char c : d) {
    if ((c >= 'A' && c <= 'Z') || c == ' ' || c == '\t' || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

void BlocklistCompile::BuildIndex(FeedIndex& idx, std::shared_ptr<const dnsset::Set> names,
                                  const std::vector<std::string>& hybrid) const {
  if (!finished_) throw Error("blocklist compile: index built before Finish");
  const auto& lines = t_->lines;
  // A held line is one the name set keeps under its own domain, so it gets no index entry and is
  // only counted.
  const auto held = [&](size_t i) { return names && inSet(i, hybrid) && HeldAsWritten(plainRuleDomain(lines[i])); };
  size_t heldCount = 0, rest = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (feedOf(lines[i]) < 0) continue;
    if (held(i)) ++heldCount;
    else ++rest;
  }
  // Lines served back (AddServed) come from no feed and stay out, as do lines read
  // without attribution.
  const auto each = [&](const FeedIndex::EntrySink& add) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const int64_t feed = feedOf(lines[i]);
      if (feed < 0 || held(i)) continue;
      add(FeedEntry{keyHash(lines[i]).value_or(hkey("")), static_cast<uint32_t>(feed)});
    }
  };
  idx.Build(rest, each, names, heldCount);  // a copy: held() reads names while Build runs
}

void BlocklistCompile::Finish() {
  if (finished_) return;
  finished_ = true;
  auto& lines = t_->lines;
  // Sorting moves only the views, not the arena bytes, so feedOf still works; the slots hold old
  // positions and must be rebuilt.
  std::sort(lines.begin(), lines.end());
  t_->Rehash(t_->slots.size());
  dropped_.assign(lines.size(), false);
  std::string probe;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view d = plainRuleDomain(lines[i]);
    // Probes each parent suffix: "||ads.example.com^" is dropped when "||example.com^" is present.
    // Lines that are not plain rules have an empty d and are never dropped.
    for (size_t dot = d.find('.'); dot != std::string_view::npos; dot = d.find('.', dot + 1)) {
      probe.assign("||").append(d.substr(dot + 1)).push_back('^');
      if (t_->Find(probe) >= 0) {
        dropped_[i] = true;
        ++subsumed_;
        break;
      }
    }
  }
}

void BlocklistCompile::WriteFile(const std::string& path, int64_t enabledFeeds) const {
  LineFile out(path, kServedFileMode);
  out.Line(fmt::format("! brx compiled blocklist \u2014 {} active domains from {} feeds (naive sum {}, deduped; {} subsumed)",
                       Active(), enabledFeeds, naive_, subsumed_));
  const auto& lines = t_->lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!dropped_[i]) out.Line(lines[i]);
  }
  out.Commit();
}

// Answers -1 for rules that are absent, subsumed or not plain, and the line index otherwise; it
// needs Finish to have sized dropped_.
int64_t BlocklistCompile::activePlain(std::string_view domain) const {
  const std::string rule = "||" + std::string(domain) + "^";
  const int64_t idx = t_->Find(rule);
  if (idx < 0 || dropped_[static_cast<size_t>(idx)] || plainRuleDomain(rule).empty()) return -1;
  return idx;
}

// For each allowed name, keeps the closest ancestor, itself included, that is an active plain
// rule. For example, allowing "cdn.ads.example.com" with "||ads.example.com^" active yields
// "ads.example.com".
std::vector<std::string> BlocklistCompile::HybridBlocks(const std::vector<std::string>& allowDomains) const {
  std::vector<std::string> out;
  for (const auto& a : allowDomains) {
    if (a.empty()) continue;
    for (std::string_view anc : ancestorsIncl(a)) {
      if (activePlain(anc) >= 0) {
        out.emplace_back(anc);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Swapping with an empty vector releases the slots' memory, which clear would keep. Calls that
// look lines up (activePlain, HybridBlocks) need the slots, so they must come first.
void BlocklistCompile::DropLookup() { std::vector<uint64_t>().swap(t_->slots); }

// The feed passed is -1 for lines from AddServed or read without attribution.
void BlocklistCompile::EachSetDomain(const std::vector<std::string>& hybrid,
                                     const std::function<void(std::string_view, int64_t)>& add) const {
  const auto& lines = t_->lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (inSet(i, hybrid)) add(plainRuleDomain(lines[i]), feedOf(lines[i]));
  }
}

}  // namespace brx::workers
