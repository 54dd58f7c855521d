// The process's soft memory budget: 35 % of physical RAM unless BRX_MEMLIMIT sets one.
// Buffers without a fixed size read it: the traffic log's write queue sizes its bound from
// it and trims the heap above it after a burst. The blocklist compile hands its freed
// memory back after every compile whatever the budget, and its domain ceiling stays with
// the capacity model (derived from RAM), which the capacity guard checks against the same
// figures.
#pragma once

#include <cstdint>
#include <string>

namespace brx {

// RAM in MiB from a meminfo file's MemTotal line (kB / 1024), 2048 when unreadable.
int64_t RamMiB(const std::string& meminfo_path = "/proc/meminfo");
// RAMMiB * 1048576 * 35 / 100, in that order.
int64_t DefaultSoftMemoryLimit(int64_t ram_mib);
// Reads BRX_MEMLIMIT (bytes, or with a KiB/MiB/GiB suffix) when set and not empty.
// Sets the process budget and tunes malloc to give memory back above it (and to use at
// most kMallocArenas arenas).
inline constexpr int kMallocArenas = 4;
void ApplySoftMemoryLimit();
int64_t SoftMemoryLimit();
// Returns free heap pages to the system when the process is above its budget.
void TrimIfOverBudget();

}  // namespace brx
