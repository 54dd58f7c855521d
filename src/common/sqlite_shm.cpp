#include "common/sqlite_shm.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace brx {

namespace {

// The wrapped VFS keeps the real one's files unchanged and only swaps each file's method
// table for a copy whose xShmMap backs the region first. One copy per distinct table
// (the unix VFS has a few, by locking style).
struct patchedMethods {
  const sqlite3_io_methods* orig = nullptr;
  sqlite3_io_methods patched{};
};

std::mutex tablesMu;
std::array<patchedMethods, 8> tables;
sqlite3_vfs* realVfs = nullptr;
sqlite3_vfs allocatingVfs{};

const sqlite3_io_methods* originalOf(const sqlite3_io_methods* m) {
  std::lock_guard lk(tablesMu);
  for (const auto& t : tables)
    if (t.orig && &t.patched == m) return t.orig;
  return nullptr;
}

// Faults every page of [p, p+n) in for writing: the kernel allocates the blocks now, and
// answers a full disk with an error where a store would have raised SIGBUS.
int backRegion(volatile void* p, int n) {
  static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(const_cast<void*>(p)) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(const_cast<void*>(p)) + uintptr_t(n) + page - 1) & ~(page - 1);
  for (;;) {
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return SQLITE_OK;
    if (errno == EINTR) continue;
    // A read-only mapping (nothing will be stored through it) or a kernel without the
    // advice: as SQLite alone would be.
    if (errno == EINVAL) return SQLITE_OK;
    return errno == ENOMEM ? SQLITE_NOMEM : SQLITE_FULL;
  }
}

int shmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  const sqlite3_io_methods* orig = originalOf(f->pMethods);
  if (!orig) return SQLITE_IOERR_SHMMAP;
  const int rc = orig->xShmMap(f, region, size, extend, pp);
  if (rc != SQLITE_OK || *pp == nullptr) return rc;
  const int backed = backRegion(*pp, size);
  // The WAL code keeps whatever pointer it is handed, even with an error: never hand it a
  // region it could fault on.
  if (backed != SQLITE_OK) *pp = nullptr;
  return backed;
}

const sqlite3_io_methods* patchedFor(const sqlite3_io_methods* orig) {
  if (!orig || orig->iVersion < 2 || !orig->xShmMap) return orig;
  std::lock_guard lk(tablesMu);
  for (auto& t : tables) {
    if (t.orig == orig) return &t.patched;
    if (!t.orig) {
      t.patched = *orig;
      t.patched.xShmMap = shmMap;
      t.orig = orig;
      return &t.patched;
    }
  }
  return orig;  // more tables than ever seen: that style of file goes unguarded
}

int openFile(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  const int rc = realVfs->xOpen(realVfs, name, f, flags, outFlags);
  if (f->pMethods) f->pMethods = patchedFor(f->pMethods);
  return rc;
}

}  // namespace

void InstallAllocatingShm() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_initialize();
    realVfs = sqlite3_vfs_find(nullptr);
    if (!realVfs) return;
    allocatingVfs = *realVfs;
    allocatingVfs.zName = "brx-allocating-shm";
    allocatingVfs.pNext = nullptr;
    allocatingVfs.xOpen = openFile;
    sqlite3_vfs_register(&allocatingVfs, 1);
  });
}

}  // namespace brx
