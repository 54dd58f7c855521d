#include "dnsset/set.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/strings.h"
#include "dnsset/name.h"
#include "dnsset/stripedlock.h"

namespace brx::dnsset {

namespace {

using hashing::Finish;

uint64_t HashName(std::string_view s) { return hashing::Hash(s); }

// Surrounding white space and trailing dots removed, the way Normalize does it.
std::string_view TrimName(std::string_view s) {
  s = TrimSpace(s);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Writes the canonical form of a trimmed name to out (room for s.size() bytes): ASCII lower
// case, leading dots dropped and runs of dots collapsed, so that empty labels vanish.
// Returns the length written.
size_t Canonical(std::string_view s, char* out) {
  size_t n = 0;
  for (char c : s) {
    if (c == '.' && (n == 0 || out[n - 1] == '.')) continue;
    out[n++] = LowerASCII(c);
  }
  return n;
}

// About three names a bucket: a lookup reads one directory entry and then a bucket's
// names, a line or two of the arena, while the directory costs little more than a byte a
// name (an index of hashed slots would cost eight to eleven).
size_t BucketsFor(size_t count) { return std::max<size_t>(1, count / 3); }

// Zeroed memory that asks for transparent huge pages when it is large: lookups touch random
// places of the table and the arena, and on 4 KiB pages nearly each of those is a TLB miss
// on top of the cache miss.
class HugeBlock {
 public:
  HugeBlock() = default;
  explicit HugeBlock(size_t bytes) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (bytes >= kHuge) {
      len_ = (bytes + kHuge - 1) / kHuge * kHuge;
      void* p = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, len_, MADV_HUGEPAGE);  // a hint; without it the table still works
      p_ = p;
      mapped_ = true;
    } else {
      len_ = bytes;
      p_ = std::calloc(1, std::max<size_t>(bytes, 1));
      if (!p_) throw std::bad_alloc();
    }
  }
  ~HugeBlock() {
    if (mapped_) {
      ::munmap(p_, len_);
    } else {
      std::free(p_);
    }
  }
  HugeBlock(const HugeBlock&) = delete;
  HugeBlock(HugeBlock&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), len_(std::exchange(o.len_, 0)), mapped_(std::exchange(o.mapped_, false)) {}
  HugeBlock& operator=(HugeBlock&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(len_, o.len_);
    std::swap(mapped_, o.mapped_);
    return *this;
  }

  void* data() const { return p_; }
  size_t size() const { return len_; }

  // Gives back the pages beyond the first bytes: they may have been touched while building
  // (names later found to be duplicates, or the rest of a huge page) and are never read
  // again. The last huge page in use is split for it.
  void Shrink(size_t bytes) {
    if (!mapped_) return;
    constexpr size_t kPage = 4096;
    const size_t keep = std::max(kPage, (bytes + kPage - 1) / kPage * kPage);
    if (keep >= len_) return;
    ::munmap(static_cast<char*>(p_) + keep, len_ - keep);
    len_ = keep;
  }

 private:
  void* p_ = nullptr;
  size_t len_ = 0;
  bool mapped_ = false;
};

}  // namespace

inline size_t VarintLen(size_t n) {
  size_t k = 1;
  while (n >>= 7) ++k;
  return k;
}

// One frozen generation: the names hashed into buckets, each bucket's names end to end in
// one char arena (LEB128 length, the bytes, then the name's tag as a slot into the distinct
// tags, as wide as their number needs: nothing for a single tag), and a directory of where
// each bucket begins. Both are sized from the input before the first name goes in; a name
// found again in its bucket is not written twice, and the gaps it leaves are closed at the
// end.
class Table {
 public:
  Table() : dir_(2 * sizeof(uint32_t)) {}

  // names are canonical and non-empty; each may come any number of times (the first tag
  // stays). Hashes and buckets are worked out twice (once to size the buckets, once to
  // fill them) rather than kept, so building needs no more than the finished table and a
  // cursor a bucket.
  template <class Each>
  Table(size_t names, bool tagged, Each&& each) : tagged_(tagged) {
    buckets_ = BucketsFor(names);
    dir_ = HugeBlock((buckets_ + 1) * sizeof(uint32_t));
    uint32_t* start = Dir();
    std::map<uint32_t, uint32_t> slotOf;
    size_t total = 0, bytes = 0;
    each([&](std::string_view name, uint32_t tag) {
      bytes += VarintLen(name.size()) + name.size();
      slotOf.emplace(tag, 0);
      ++total;
    });
    for (auto& [tag, slot] : slotOf) {
      slot = static_cast<uint32_t>(tags_.size());
      tags_.push_back(tag);
    }
    width_ = tags_.size() <= 1 ? 0 : tags_.size() <= 256 ? 1 : tags_.size() <= 65536 ? 2 : 4;
    if (bytes + total * width_ > UINT32_MAX) throw Error("domain set: names exceed 4 GiB");
    each([&](std::string_view name, uint32_t) {
      start[Bucket(HashName(name)) + 1] += static_cast<uint32_t>(VarintLen(name.size()) + name.size() + width_);
    });
    for (size_t b = 0; b < buckets_; ++b) start[b + 1] += start[b];
    arena_ = HugeBlock(std::max<size_t>(start[buckets_], 1));
    std::vector<uint32_t> end(start, start + buckets_);
    char* a = Arena();
    uint32_t lastTag = 0, lastSlot = 0;
    bool haveLast = false;
    each([&](std::string_view name, uint32_t tag) {
      const size_t b = Bucket(HashName(name));
      if (Scan(start[b], end[b], name.data(), name.size())) return;
      char* out = a + end[b];
      size_t len = name.size();
      do {
        char c = static_cast<char>(len & 0x7f);
        len >>= 7;
        if (len) c = static_cast<char>(c | 0x80);
        *out++ = c;
      } while (len);
      std::memcpy(out, name.data(), name.size());
      out += name.size();
      if (width_) {
        if (!haveLast || tag != lastTag) {  // tags come in runs: one map lookup a run
          lastTag = tag;
          lastSlot = slotOf[tag];
          haveLast = true;
        }
        std::memcpy(out, &lastSlot, width_);  // little-endian: the low bytes
        out += width_;
      }
      end[b] = static_cast<uint32_t>(out - a);
      ++count_;
    });
    // Close the gaps duplicates left: buckets only move down, in order.
    uint32_t at = 0;
    for (size_t b = 0; b < buckets_; ++b) {
      const uint32_t from = start[b], len = end[b] - from;
      if (at != from) std::memmove(a + at, a + from, len);
      start[b] = at;
      at += len;
    }
    start[buckets_] = at;
    used_ = at;
    arena_.Shrink(used_);
  }

  // The tag of exactly canon (canonical, non-empty), for a tagged table.
  std::optional<uint32_t> TagOf(std::string_view canon) const {
    if (!tagged_) return std::nullopt;
    const size_t b = Bucket(HashName(canon));
    const char* at = Scan(Dir()[b], Dir()[b + 1], canon.data(), canon.size());
    if (!at) return std::nullopt;
    return TagAt(at);
  }

  // canon is in canonical form and non-empty. All suffix hashes come first (from the
  // right, with the same values a pass from the left gives) and their directory entries,
  // then their buckets, are prefetched together, so a name of several labels waits for
  // memory about twice rather than twice per label.
  // With whole false the walk ends at the first blocked suffix and exact is not worked out.
  Match MatchCanonical(std::string_view canon, bool whole = true) const {
    Probes probes;
    uint64_t state = 0, power = 1;
    const size_t n = canon.size();
    Match m;
    for (size_t i = n; i-- > 0;) {
      state += static_cast<unsigned char>(canon[i]) * power;
      power *= hashing::kBase;
      if (i == 0 || canon[i - 1] == '.') {
        if (probes.count == kBatch) {
          // Names of more than 16 labels: check the batch so far before going on.
          CheckBatch(canon, probes, m, whole);
          if (m.blocked && !whole) return m;
          probes.count = 0;
        }
        Add(probes, i, Finish(state, n - i));
      }
    }
    CheckBatch(canon, probes, m, whole);
    return m;
  }

  // The same from hashes gathered while canon was written (usable, and at most 255 bytes).
  Match MatchHashed(std::string_view canon, const SuffixHashes& h) const {
    Probes probes;
    Match m;
    for (size_t k = h.Labels(); k-- > 0;) {
      if (probes.count == kBatch) {
        CheckBatch(canon, probes, m);
        probes.count = 0;
      }
      Add(probes, h.Start(k), h.Suffix(k));
    }
    CheckBatch(canon, probes, m);
    return m;
  }

  size_t Len() const { return count_; }

  // What the table holds in memory: the directory and the used part of the arena.
  size_t Bytes() const { return sizeof(*this) + used_ + (buckets_ + 1) * sizeof(uint32_t); }

 private:
  uint32_t* Dir() const { return static_cast<uint32_t*>(dir_.data()); }
  char* Arena() const { return static_cast<char*>(arena_.data()); }
  // The bucket from the low half of the hash, by a multiply rather than a mask so the
  // directory can have any size.
  size_t Bucket(uint64_t h) const { return static_cast<size_t>(((h & 0xffffffffULL) * buckets_) >> 32); }

  static constexpr size_t kBatch = 16;
  struct Probes {
    struct Probe {
      size_t at;
      size_t bucket;
    } at[kBatch];
    size_t count = 0;
  };

  void Add(Probes& p, size_t at, uint64_t hash) const {
    const size_t b = Bucket(hash);
    __builtin_prefetch(&Dir()[b]);
    p.at[p.count++] = {at, b};
  }

  // Adds to m what the probes find: blocked by any, exact by the one at offset 0, whose tag
  // comes along. With whole every probe is looked at, since a parent listed beside the name
  // itself must not hide the name's own tag; without, the first blocked one ends it.
  void CheckBatch(std::string_view canon, const Probes& p, Match& m, bool whole = true) const {
    const uint32_t* dir = Dir();
    for (size_t k = 0; k < p.count; ++k) __builtin_prefetch(Arena() + dir[p.at[k].bucket]);
    for (size_t k = 0; k < p.count; ++k) {
      const size_t b = p.at[k].bucket, at = p.at[k].at;
      if (m.blocked && !whole) return;
      if (m.blocked && at != 0) continue;
      const char* end = Scan(dir[b], dir[b + 1], canon.data() + at, canon.size() - at);
      if (!end) continue;
      m.blocked = true;
      if (at == 0) {
        m.exact = true;
        m.tag = TagAt(end);
      }
    }
  }

  std::optional<uint32_t> TagAt(const char* at) const {
    if (!tagged_) return std::nullopt;
    uint32_t slot = 0;
    std::memcpy(&slot, at, width_);
    return tags_.empty() ? 0 : tags_[slot];
  }

  // Where s ends (its tag begins) when the names in arena [from, to) hold it; null if not.
  const char* Scan(uint32_t from, uint32_t to, const char* s, size_t n) const {
    const char* a = Arena();
    for (size_t p = from; p < to;) {
      size_t len = 0;
      int shift = 0;
      for (;;) {
        const auto c = static_cast<unsigned char>(a[p++]);
        len |= static_cast<size_t>(c & 0x7f) << shift;
        if (!(c & 0x80)) break;
        shift += 7;
      }
      if (len == n && std::memcmp(a + p, s, n) == 0) return a + p + n;
      p += len + width_;
    }
    return nullptr;
  }

  HugeBlock arena_, dir_;
  bool tagged_ = false;
  std::vector<uint32_t> tags_;  // by slot
  size_t width_ = 0;            // bytes of slot after each name
  size_t buckets_ = 1;
  size_t used_ = 0;
  size_t count_ = 0;
};

std::string Normalize(std::string_view name) {
  std::string out(TrimName(name));
  for (char& c : out) c = LowerASCII(c);
  return out;
}

Set::Set() : lock_(std::make_unique<StripedRWLock>()), root_(std::make_shared<const Table>()) {}
Set::~Set() = default;

template <class Each>
void Set::BuildFrom(size_t count, bool tagged, const Each& each) {
  std::string canon;
  const auto canonical = [&](auto&& add) {
    each([&](std::string_view raw, uint32_t tag) {
      const std::string_view trimmed = TrimName(raw);
      // A name that begins with a dot has an empty first label: it names nothing.
      if (trimmed.empty() || trimmed.front() == '.') return;
      canon.resize(trimmed.size());
      canon.resize(Canonical(trimmed, canon.data()));
      add(std::string_view(canon), tag);
    });
  };
  std::shared_ptr<const Table> frozen = std::make_shared<const Table>(count, tagged, canonical);
  const auto added = static_cast<int64_t>(frozen->Len());
  {
    StripedRWLock::Writer lock(*lock_);
    root_.swap(frozen);
    count_.store(added, std::memory_order_relaxed);
    gen_.fetch_add(1, std::memory_order_release);
  }
  // The old table (now in frozen) is released here, outside the lock: no walk can still
  // be on it, and a caller holding it from Current keeps it alive until done.
}

namespace {

template <class S>
auto EachOf(std::span<const S> names) {
  return [names](auto&& add) {
    for (const auto& n : names) add(std::string_view(n), 0);
  };
}

}  // namespace

void Set::Build(std::span<const std::string> names) { BuildFrom(names.size(), false, EachOf(names)); }
void Set::Build(std::span<const std::string_view> names) { BuildFrom(names.size(), false, EachOf(names)); }
void Set::Build(size_t count, const std::function<void(const NameSink&)>& each) {
  BuildFrom(count, false, [&each](auto&& add) { each([&add](std::string_view name) { add(name, 0); }); });
}
void Set::BuildTagged(size_t count, const std::function<void(const TaggedSink&)>& each) {
  BuildFrom(count, true, [&each](auto&& add) { each(TaggedSink(std::ref(add))); });
}

std::optional<uint32_t> Set::TagOf(std::string_view name) const {
  // Only a name already in canonical form: another spelling is another key.
  if (name.empty() || name.size() > 255 || TrimName(name) != name) return std::nullopt;
  char buf[256];
  if (Canonical(name, buf) != name.size() || std::memcmp(buf, name.data(), name.size()) != 0) return std::nullopt;
  StripedRWLock::Reader lock(*lock_);
  return root_->TagOf(name);
}

std::shared_ptr<const Table> Set::Current() const {
  StripedRWLock::Reader lock(*lock_);
  return root_;
}

namespace {

// The canonical form of name into small, or into large when it is longer; f gets it when it
// is not empty.
template <class F>
Match WithCanonical(std::string_view name, F&& f) {
  const std::string_view trimmed = TrimName(name);
  if (trimmed.empty()) return {};
  char small[256];
  std::string large;
  char* buf = small;
  if (trimmed.size() > sizeof(small)) {
    large.resize(trimmed.size());
    buf = large.data();
  }
  const size_t n = Canonical(trimmed, buf);
  if (n == 0) return {};
  return f(std::string_view(buf, n));
}

}  // namespace

Match Set::Lookup(std::string_view name) const {
  return WithCanonical(name, [this](std::string_view canon) {
    StripedRWLock::Reader lock(*lock_);
    return root_->MatchCanonical(canon);
  });
}

bool Set::Blocked(std::string_view name) const {
  return WithCanonical(name, [this](std::string_view canon) {
           StripedRWLock::Reader lock(*lock_);
           return root_->MatchCanonical(canon, false);
         }).blocked;
}

Set::Reader::Reader(const Set& set) : set_(&set) {
  StripedRWLock::Reader lock(*set_->lock_);
  table_ = set_->root_;
  gen_ = set_->gen_.load(std::memory_order_relaxed);
}

Set::Reader::~Reader() = default;
Set::Reader::Reader(Reader&&) noexcept = default;
Set::Reader& Set::Reader::operator=(Reader&&) noexcept = default;

void Set::Reader::Refresh() {
  // The generation is raised under the write lock together with the swap, and read again
  // under the read lock here: table and generation always belong together.
  if (set_->gen_.load(std::memory_order_acquire) == gen_) return;
  std::shared_ptr<const Table> next;
  {
    StripedRWLock::Reader lock(*set_->lock_);
    next = set_->root_;
    gen_ = set_->gen_.load(std::memory_order_relaxed);
  }
  table_.swap(next);
  // The table given up (in next) may be the last hold on it: freed here, outside the lock.
}

Match Set::Reader::Lookup(std::string_view name) const {
  return WithCanonical(name, [this](std::string_view canon) { return table_->MatchCanonical(canon); });
}

Match Set::Reader::Lookup(std::string_view canon, const SuffixHashes& hashes) const {
  if (!hashes.Usable() || hashes.Length() != canon.size()) return Lookup(canon);
  return table_->MatchHashed(canon, hashes);
}

size_t Set::MemoryBytes() const { return Current()->Bytes(); }

}  // namespace brx::dnsset
