#include "capacity/capacity.h"

#include <algorithm>

#include "common/memlimit.h"

namespace brx::capacity {

// The memory budget reads the same figure; one probe keeps the two in step.
int64_t RAMMB(const std::string& meminfo_path) { return RamMiB(meminfo_path); }

int64_t SafeCeiling(int64_t ram_mib) { return std::max(ram_mib * kDomainsPerMiB - 2000000, kMinCeiling); }

int64_t Ceiling() { return SafeCeiling(RAMMB()); }

int64_t MemMBForDomains(int64_t domains) { return domains / kDomainsPerMiB + kBaseMiB; }

int64_t RAMForDomainsMB(int64_t domains) { return MemMBForDomains(domains); }

}  // namespace brx::capacity
