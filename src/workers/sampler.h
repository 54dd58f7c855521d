// The metrics sampler: every 10 s one row of the box's vital counters (WAN bytes, tracked
// connections, blocked addresses, SYN-flood drops) into metric_sample, and the dashboard's
// and charts' reads of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/ctx.h"
#include "common/exec.h"
#include "common/json.h"
#include "common/part.h"
#include "store/store.h"

namespace brx::workers {

inline constexpr auto kSamplePeriod = std::chrono::seconds(10);
// The dashboard's bars of blocked source countries.
inline constexpr size_t kBlockedCountriesShown = 6;

// Where the kernel's counters are read; tests point them at another namespace's view.
struct SamplerPaths {
  std::string netDev = "/proc/net/dev";
  std::string conntrackCount = "/proc/sys/net/netfilter/nf_conntrack_count";
};

// Received and transmitted bytes of iface in the text of /proc/net/dev; 0, 0 when the
// interface is not listed or its line is short.
std::pair<int64_t, int64_t> IfaceBytesFrom(std::string_view netDev, std::string_view iface);
// The sum of every "counter packets N" in nft's listing of a set.
int64_t CounterPacketsSum(std::string_view nftListing);

// The WAN interface's name, asked at every read: the daemon finds it by MAC address, and
// it may appear or change while the sampler runs. An empty answer reads as "wan0".
using IfaceFn = std::function<std::string()>;

class Sampler {
 public:
  Sampler(store::Store& st, exec::Runner& runner, IfaceFn wan, SamplerPaths paths = {});
  // A fixed interface name.
  Sampler(store::Store& st, exec::Runner& runner, std::string wan, SamplerPaths paths = {});

  // One sample (the Loop pass). A figure whose source fails is 0; a failed insert loses
  // the sample silently.
  void Sample(const Ctx& ctx);
  // {blocked_auto, blocked_countries, blocked_list, blocked_manual, blocked_total, conntrack,
  // rx_bytes, tx_bytes}; never fails (blocked_countries or blocked_list is left out when its
  // query fails). blocked_countries: [{cc, count}], the sources blocked in the last 24 h by
  // country, at most kBlockedCountriesShown.
  Json Dashboard(const Ctx& ctx) const;
  // The newest samples by id, newest first: 8640 for window "24h", else 288, as
  // {autoblocks, conntrack, rx, ts, tx}. Throws when the query fails.
  Json Metrics(const Ctx& ctx, std::string_view window) const;

  // Received and transmitted bytes of the WAN interface; 0, 0 when it is not listed.
  std::pair<int64_t, int64_t> IfaceBytes() const;
  int64_t ConntrackCount() const;
  int64_t SynDropPackets(const Ctx& ctx) const;

 private:
  // counter(store); 0 when it cannot be read.
  int64_t count(int64_t (*counter)(store::Store&)) const;

  store::Store& st_;
  exec::Runner& runner_;
  IfaceFn wan_;
  SamplerPaths paths_;
};

// The sampler's part "sampler": a Sample every kSamplePeriod, the first one period in.
LoopSpec SamplerPart(std::shared_ptr<Sampler> s);

}  // namespace brx::workers
