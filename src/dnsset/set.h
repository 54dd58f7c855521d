// The in-memory set of blocked DNS names: a name is blocked when it or any parent domain
// is in the set. The whole contents are replaced at once by Build; lookups never block on
// a build and never allocate for names of DNS length.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brx::dnsset {

// Trims surrounding white space, lower-cases ASCII letters and removes every trailing dot
// ("Example.COM.." becomes "example.com"). Leading and inner dots stay.
std::string Normalize(std::string_view name);

class Table;   // one frozen generation of the set
class StripedRWLock;  // a read-write lock striped across cache lines
class SuffixHashes;
class Set;

// What a lookup found: whether the name or a parent domain is in the set, and whether the
// name itself is (with its tag, when the set was built tagged).
struct Match {
  bool blocked = false;
  bool exact = false;
  std::optional<uint32_t> tag;
};

// A name a set blocked, with what that set's lookup found for it when the name was asked in
// canonical form (nothing otherwise): whoever attributes it needs no second lookup.
struct BlockedName {
  std::string_view name;
  const Set* set = nullptr;
  std::optional<Match> match;
};

class Set {
 public:
  Set();
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Replaces the whole contents. Every name is normalised; names that end up empty, or that
  // begin with a dot, are skipped; empty labels ("a..b.com") are dropped. The new table is
  // built without the lock and swapped in whole under the write lock.
  void Build(std::span<const std::string> names);
  void Build(std::span<const std::string_view> names);
  // The same from names handed over one at a time: each is called a few times and must
  // give the same names every time; count is about how many it gives. Nothing is copied
  // out first.
  using NameSink = std::function<void(std::string_view)>;
  void Build(size_t count, const std::function<void(const NameSink&)>& each);
  // The same with a tag kept beside each name (the first one given for a name); a few
  // distinct tags cost a byte a name, a single one nothing.
  using TaggedSink = std::function<void(std::string_view, uint32_t)>;
  void BuildTagged(size_t count, const std::function<void(const TaggedSink&)>& each);

  // The tag of name itself (no parent domain) when the last build was tagged and name is
  // in it in canonical form (lower case, no trailing or empty labels' dots, at most 255
  // bytes); nothing otherwise.
  std::optional<uint32_t> TagOf(std::string_view name) const;

  // True when the normalised name or one of its parent domains is in the set. Walks the
  // current table under the read lock, so a swap waits for walks in progress (well under a
  // microsecond each) and no lookup pays for reference counting. A thread that asks all
  // the time holds a Reader instead.
  bool Blocked(std::string_view name) const;

  // The same with the name itself looked at too.
  Match Lookup(std::string_view name) const;

  // One reader's own hold on the current table, for a thread that looks up names all the
  // time: a lookup takes no lock and writes no shared memory. Refresh takes the table a
  // build swapped in since the last one (one atomic load when there is none); until then
  // lookups answer from the table held, which stays alive for them.
  class Reader {
   public:
    explicit Reader(const Set& set);
    ~Reader();
    Reader(Reader&&) noexcept;
    Reader& operator=(Reader&&) noexcept;
    void Refresh();
    const Set& Owner() const { return *set_; }
    Match Lookup(std::string_view name) const;
    // canon is canonical (lower case, single dots, none at either end) and hashes were
    // gathered while it was written; when they are not usable this is Lookup.
    Match Lookup(std::string_view canon, const SuffixHashes& hashes) const;

   private:
    const Set* set_;
    std::shared_ptr<const Table> table_;
    uint64_t gen_ = 0;
  };

  // Distinct names added by the last Build.
  int64_t Len() const { return count_.load(std::memory_order_relaxed); }

  // Bytes the current table holds on the heap (names, index and bookkeeping).
  size_t MemoryBytes() const;

 private:
  template <class Each>
  void BuildFrom(size_t count, bool tagged, const Each& each);
  std::shared_ptr<const Table> Current() const;

  std::unique_ptr<StripedRWLock> lock_;
  std::shared_ptr<const Table> root_;
  std::atomic<uint64_t> gen_{0};  // raised with every swap of root_
  std::atomic<int64_t> count_{0};
};

}  // namespace brx::dnsset
