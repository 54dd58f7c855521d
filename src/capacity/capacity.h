// The capacity model: how many blocklist domains a box can hold, derived from its RAM. The
// blocklist compile stops loading at Ceiling; the capacity endpoints and guard show and
// check the same figures.
#pragma once

#include <cstdint>
#include <string>

namespace brx::capacity {

// About 4000 compiled domains fit in one MiB once the rest of the system has its share.
inline constexpr int64_t kDomainsPerMiB = 4000;
// RAM the model leaves to everything but the blocklist.
inline constexpr int64_t kBaseMiB = 500;
// No box is given fewer than this many domains.
inline constexpr int64_t kMinCeiling = 100000;

// MemTotal of the meminfo file in MiB (kB / 1024); 2048 when it cannot be read.
int64_t RAMMB(const std::string& meminfo_path = "/proc/meminfo");
// ram * 4000 - 2,000,000, never below 100,000.
int64_t SafeCeiling(int64_t ram_mib);
// SafeCeiling(RAMMB()).
int64_t Ceiling();
// domains / 4000 + 500: the RAM a box needs for that many domains.
int64_t MemMBForDomains(int64_t domains);
int64_t RAMForDomainsMB(int64_t domains);

}  // namespace brx::capacity
