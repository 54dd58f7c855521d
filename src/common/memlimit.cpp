#include "common/memlimit.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brx {

namespace {
std::atomic<int64_t> g_limit{0};

int64_t ParseSize(const std::string& s) {
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || n <= 0) return 0;
  std::string suffix(end);
  if (suffix == "KiB") return n << 10;
  if (suffix == "MiB") return n << 20;
  if (suffix == "GiB") return n << 30;
  if (suffix.empty() || suffix == "B") return n;
  return 0;
}

int64_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  long long pages_total = 0, pages_res = 0;
  if (!(f >> pages_total >> pages_res)) return 0;
  return pages_res * 4096;
}
}  // namespace

int64_t RamMiB(const std::string& meminfo_path) {
  std::ifstream f(meminfo_path);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("MemTotal:", 0) == 0) {
      std::istringstream is(line.substr(9));
      int64_t kb = 0;
      if (is >> kb && kb > 0) return kb / 1024;
      break;
    }
  }
  return 2048;
}

int64_t DefaultSoftMemoryLimit(int64_t ram_mib) { return ram_mib * 1048576 * 35 / 100; }

void ApplySoftMemoryLimit() {
  const char* env = std::getenv("BRX_MEMLIMIT");
  int64_t limit = 0;
  if (env && *env) limit = ParseSize(env);
  if (limit == 0) limit = DefaultSoftMemoryLimit(RamMiB());
  g_limit = limit;
  // Large frees go straight back to the system; the trim threshold keeps the heap's idle
  // top small.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Each thread's arena keeps what it freed: with one per thread a TLS flood leaves the
  // daemon at several times its size. A few shared arenas keep contention low enough.
  mallopt(M_ARENA_MAX, kMallocArenas);
}

int64_t SoftMemoryLimit() {
  int64_t v = g_limit.load();
  return v > 0 ? v : DefaultSoftMemoryLimit(RamMiB());
}

void TrimIfOverBudget() {
  if (ResidentBytes() > SoftMemoryLimit()) malloc_trim(0);
}

}  // namespace brx
