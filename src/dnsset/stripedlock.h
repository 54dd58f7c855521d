// A read-write lock for data read on every DNS query from many threads at once: each
// reader locks only its own thread's stripe, a writer all of them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace brx::dnsset {

// A small number fixed for each thread at its first call, handed out in turn: the index of
// the thread's stripe or shard in per-thread structures.
inline size_t ThreadStripe() {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

// Readers lock one stripe (their thread's) and writers all of them, so lookups on different
// threads never write to a shared cache line. Writers are preferred: a waiting rebuild holds
// back new lookups for the moment of the swap instead of starving behind them.
class StripedRWLock {
 public:
  static constexpr size_t kStripes = 32;

  StripedRWLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    for (auto& s : stripes_) pthread_rwlock_init(&s.lock, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~StripedRWLock() {
    for (auto& s : stripes_) pthread_rwlock_destroy(&s.lock);
  }
  StripedRWLock(const StripedRWLock&) = delete;
  StripedRWLock& operator=(const StripedRWLock&) = delete;

  class Reader {
   public:
    explicit Reader(StripedRWLock& l) : lock_(&l.stripes_[ThreadStripe() % kStripes].lock) { pthread_rwlock_rdlock(lock_); }
    ~Reader() { pthread_rwlock_unlock(lock_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   private:
    pthread_rwlock_t* lock_;
  };

  class Writer {
   public:
    explicit Writer(StripedRWLock& l) : l_(l) {
      for (auto& s : l_.stripes_) pthread_rwlock_wrlock(&s.lock);
    }
    ~Writer() {
      for (auto& s : l_.stripes_) pthread_rwlock_unlock(&s.lock);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

   private:
    StripedRWLock& l_;
  };

 private:
  struct alignas(64) Stripe {
    pthread_rwlock_t lock;
  };
  Stripe stripes_[kStripes];
};


}  // namespace brx::dnsset
