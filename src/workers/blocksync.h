// BlockSync: mirrors the ruleset's dynamic auto-block sets into blocked_ip as 'auto' rows
// (new members added, hit counts raised, rows of addresses that left every set removed),
// and puts the unexpired 'auto' rows back into their sets after a ruleset load emptied
// them, so a blocked source stays blocked across an apply. Manual rows are never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/exec.h"
#include "common/log.h"
#include "common/part.h"
#include "common/timefmt.h"
#include "store/store.h"

namespace brx::workers {

struct AutoBlockSet {
  const char* set;
  const char* reason;
};
// The dynamic sets of table inet filter and the reason their rows carry.
inline constexpr AutoBlockSet kAutoBlockSets[] = {
    {"dynb_syn", "syn-flood"},
    {"dynb_udp", "udp-flood"},
    {"dynb_conn", "conn-flood"},
};
inline constexpr std::chrono::seconds kBlockSyncPeriod{3};

// One element of an `nft list set` text.
struct SetMember {
  std::string address;
  std::optional<uint64_t> packets;  // the element's counter, when it has one
  friend bool operator==(const SetMember&, const SetMember&) = default;
};

// The IPv4 elements of an `nft list set` text, in order. Elements are separated by
// commas or line ends; a text that is not an address is skipped.
std::vector<SetMember> ParseSetListing(std::string_view text);

class BlockSync {
 public:
  BlockSync(store::Store& st, exec::Runner& runner, LogFn log);

  // One Sync every kBlockSyncPeriod, the first one period after the start, until ctx ends.
  void Run(const Ctx& ctx);
  // One mirror pass. A pass that finds the filter table replaced since the last one (an
  // apply loaded a new ruleset) first puts the unexpired auto rows back into their sets.
  void Sync(const Ctx& ctx);
  // Adds every unexpired 'auto' row back to the set of its reason with the time it has
  // left; returns how many went back. Call after every successful ruleset load.
  int RestoreAutoBlocks(const Ctx& ctx);

  std::function<SysTime()> Now;  // empty: the system clock

 private:
  struct Listing {
    bool ok = false;
    std::vector<SetMember> members;
  };
  Listing listSet(const Ctx& ctx, const char* set);
  // The handle nft gives table inet filter; nullopt when it is not loaded or nft fails.
  std::optional<int64_t> tableHandle(const Ctx& ctx);
  int restoreLocked(const Ctx& ctx);
  int64_t autoBlockTTL();
  void addMember(const Ctx& ctx, const std::string& address, const std::string& reason, uint64_t hits, SysTime now);
  void ageOut(const Ctx& ctx, const std::vector<std::string>& live);
  SysTime now() const;

  store::Store& st_;
  exec::Runner& runner_;
  LogFn log_;
  std::mutex mu_;  // one pass or restore at a time
  std::optional<int64_t> lastHandle_;
};

// The mirror's part "blocksync": a Sync every kBlockSyncPeriod, the first one period in.
LoopSpec BlockSyncPart(store::Store& st, exec::Runner& runner, LogFn log);

}  // namespace brx::workers
