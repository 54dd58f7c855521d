#include "dnsset/set.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/strings.h"
#include "dnsset/stripedlock.h"

namespace brx::dnsset {

namespace {

// Names are hashed from their last byte to their first, so while a lookup walks a name
// right to left the running state at each label boundary is already the hash of that
// suffix: every parent domain costs one probe and no rehash.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

inline uint64_t Step(uint64_t state, char c) { return (state ^ static_cast<unsigned char>(c)) * kFnvPrime; }

inline uint64_t Finish(uint64_t state, size_t len) {
  uint64_t h = state ^ (len * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t HashName(std::string_view s) {
  uint64_t state = kFnvOffset;
  for (size_t i = s.size(); i-- > 0;) state = Step(state, s[i]);
  return Finish(state, s.size());
}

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

size_t SlotsFor(size_t count) {
  // At most 3/4 full: with 32-bit tags in the slots a probe almost never touches the arena
  // for a miss. Not rounded to a power of two, which would leave a million names in a
  // table half empty.
  return std::max<size_t>(16, count + count / 3 + 1);
}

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

// One frozen generation: every name once in a char arena (LEB128 length, then the bytes),
// and an open-addressing table of 64-bit slots, each the name's arena offset in the low
// half and the top half of its hash as a tag. Offset 0 is never used, so a zero offset
// marks a free slot. Both arrays are sized from the input before the first name goes in,
// so building copies nothing and never holds two tables at once.
class Table {
 public:
  Table() : Table(0, 0) {}

  // Room for names names of text_bound arena bytes in all.
  Table(size_t names, size_t text_bound)
      : arena_(text_bound + 1), slots_(SlotsFor(names) * sizeof(uint64_t)), cap_(SlotsFor(names)) {}

  bool Contains(const char* s, size_t n, uint64_t h) const {
    const uint32_t tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = Home(h);; i = Next(i)) {
      const uint64_t slot = Slots()[i];
      const uint32_t off = static_cast<uint32_t>(slot);
      if (off == 0) return false;
      if (static_cast<uint32_t>(slot >> 32) == tag && EntryEquals(off, s, n)) return true;
    }
  }

  // canon is in canonical form and non-empty. All suffix hashes come first and their
  // slots are prefetched together, so a name of several labels waits for memory about once
  // rather than once per label.
  bool BlocksCanonical(std::string_view canon) const {
    constexpr size_t kBatch = 16;
    struct Probe {
      size_t at;
      uint64_t hash;
    } probes[kBatch];
    size_t count = 0;
    uint64_t state = kFnvOffset;
    const size_t n = canon.size();
    for (size_t i = n; i-- > 0;) {
      state = Step(state, canon[i]);
      if (i == 0 || canon[i - 1] == '.') {
        const uint64_t h = Finish(state, n - i);
        if (count == kBatch) {
          // Names of more than 16 labels: check the batch so far before going on.
          for (const Probe& p : probes)
            if (Contains(canon.data() + p.at, n - p.at, p.hash)) return true;
          count = 0;
        }
        __builtin_prefetch(&Slots()[Home(h)]);
        probes[count++] = {i, h};
      }
    }
    for (size_t k = 0; k < count; ++k)
      if (Contains(canon.data() + probes[k].at, n - probes[k].at, probes[k].hash)) return true;
    return false;
  }

  // Adds a canonical, non-empty name that fits the room given at construction; false when
  // it was there already.
  bool Add(std::string_view name) {
    const uint64_t h = HashName(name);
    if (Contains(name.data(), name.size(), h)) return false;
    const size_t need = VarintLen(name.size()) + name.size();
    if (used_ + need > arena_.size() || count_ + 1 > cap_ - cap_ / 4) throw Error("domain set: table full");
    if (used_ + need > UINT32_MAX) throw Error("domain set: names exceed 4 GiB");
    const uint32_t off = static_cast<uint32_t>(used_);
    char* out = static_cast<char*>(arena_.data()) + used_;
    size_t len = name.size();
    do {
      char b = static_cast<char>(len & 0x7f);
      len >>= 7;
      if (len) b = static_cast<char>(b | 0x80);
      *out++ = b;
    } while (len);
    std::memcpy(out, name.data(), name.size());
    used_ += need;
    Place(off, h);
    ++count_;
    return true;
  }

  // A smaller table when duplicates left this one sparse. The arena's unused tail was never
  // touched, so it costs address space only.
  void Freeze() {
    const size_t cap = SlotsFor(count_);
    if (cap >= cap_ - cap_ / 4) return;  // not worth a rehash
    HugeBlock old = std::move(slots_);
    const auto* from = static_cast<const uint64_t*>(old.data());
    const size_t oldCap = cap_;
    slots_ = HugeBlock(cap * sizeof(uint64_t));
    cap_ = cap;
    for (size_t i = 0; i < oldCap; ++i) {
      const auto off = static_cast<uint32_t>(from[i]);
      if (off != 0) Place(off, HashName(Entry(off)));
    }
  }

  // What the table holds in memory: the slots and the used part of the arena.
  size_t Bytes() const { return sizeof(*this) + used_ + cap_ * sizeof(uint64_t); }

 private:
  uint64_t* Slots() const { return static_cast<uint64_t*>(slots_.data()); }
  // The home slot from the low half of the hash (the high half is the tag), by a multiply
  // rather than a mask so the table can have any size.
  size_t Home(uint64_t h) const { return static_cast<size_t>(((h & 0xffffffffULL) * cap_) >> 32); }
  size_t Next(size_t i) const { return i + 1 == cap_ ? 0 : i + 1; }

  std::string_view Entry(uint32_t off) const {
    const char* a = static_cast<const char*>(arena_.data());
    size_t len = 0;
    int shift = 0;
    size_t p = off;
    for (;;) {
      const auto b = static_cast<unsigned char>(a[p++]);
      len |= static_cast<size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
      shift += 7;
    }
    return {a + p, len};
  }

  bool EntryEquals(uint32_t off, const char* s, size_t n) const {
    const std::string_view e = Entry(off);
    return e.size() == n && std::memcmp(e.data(), s, n) == 0;
  }

  void Place(uint32_t off, uint64_t h) {
    uint64_t* slots = Slots();
    size_t i = Home(h);
    while (static_cast<uint32_t>(slots[i]) != 0) i = Next(i);
    slots[i] = (h & 0xffffffff00000000ULL) | off;
  }

  HugeBlock arena_, slots_;
  size_t cap_;
  size_t used_ = 1;  // offset 0 stays free
  size_t count_ = 0;
};

std::string Normalize(std::string_view name) {
  std::string out(TrimName(name));
  for (char& c : out) c = LowerASCII(c);
  return out;
}

Set::Set() : lock_(std::make_unique<StripedRWLock>()), root_(std::make_shared<const Table>()) {}
Set::~Set() = default;

template <class S>
void Set::BuildFrom(std::span<const S> names) {
  size_t bound = 0;
  for (const auto& raw : names) bound += VarintLen(raw.size()) + raw.size();
  auto table = std::make_shared<Table>(names.size(), bound);
  int64_t added = 0;
  std::string canon;
  for (const auto& raw : names) {
    const std::string_view trimmed = TrimName(raw);
    // A name that begins with a dot has an empty first label: it names nothing.
    if (trimmed.empty() || trimmed.front() == '.') continue;
    canon.resize(trimmed.size());
    canon.resize(Canonical(trimmed, canon.data()));
    if (table->Add(canon)) ++added;
  }
  table->Freeze();
  std::shared_ptr<const Table> frozen = std::move(table);
  {
    StripedRWLock::Writer lock(*lock_);
    root_.swap(frozen);
    count_.store(added, std::memory_order_relaxed);
  }
  // The old table (now in frozen) is released here, outside the lock: no walk can still
  // be on it, and a caller holding it from Current keeps it alive until done.
}

void Set::Build(std::span<const std::string> names) { BuildFrom(names); }
void Set::Build(std::span<const std::string_view> names) { BuildFrom(names); }

std::shared_ptr<const Table> Set::Current() const {
  StripedRWLock::Reader lock(*lock_);
  return root_;
}

bool Set::Blocked(std::string_view name) const {
  const std::string_view trimmed = TrimName(name);
  if (trimmed.empty()) return false;
  char small[256];
  std::string large;
  char* buf = small;
  if (trimmed.size() > sizeof(small)) {
    large.resize(trimmed.size());
    buf = large.data();
  }
  const size_t n = Canonical(trimmed, buf);
  if (n == 0) return false;
  StripedRWLock::Reader lock(*lock_);
  return root_->BlocksCanonical(std::string_view(buf, n));
}

size_t Set::MemoryBytes() const { return Current()->Bytes(); }

}  // namespace brx::dnsset
