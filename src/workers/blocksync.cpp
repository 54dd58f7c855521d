/*
 * Mirrors the nft auto-block sets into stored auto rows and puts those rows back into the sets
 * after a ruleset load. Sync reads the filter table's handle, restores first if the handle
 * changed, lists every set through nft, then adds unseen addresses as rows, raises hit counts and
 * ages out rows whose address left. Sync and RestoreAutoBlocks share mu_ and lastHandle_, so a
 * pass and a restore never interleave, and each records the handle it saw so the next pass does
 * not restore again. Store and nft failures are caught step by step, so one failing call does not
 * end the pass.
 */
#include "workers/blocksync.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "common/error.h"
#include "common/json.h"
#include "common/netaddr.h"
#include "common/number.h"
#include "common/strings.h"
#include "store/blocks.h"

namespace brx::workers {

namespace {

std::optional<uint64_t> ParseU64(std::string_view s) {
  return ParseNumber<uint64_t>(s);
}

// A reason that no entry of kAutoBlockSets carries gives nullptr, and restoreLocked skips that
// row.
const char* SetOfReason(std::string_view reason) {
  for (const auto& s : kAutoBlockSets)
    if (reason == s.reason) return s.set;
  return nullptr;
}

}  // namespace

std::vector<SetMember> ParseSetListing(std::string_view text) {
  std::vector<SetMember> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    const auto f = SplitFields(text.substr(start, end - start));
    for (size_t i = 0; i < f.size(); ++i) {
      if (!net::ParseIPv4(f[i])) continue;
      SetMember m{std::string(f[i]), std::nullopt};
      // Stopping at k + 2 < size keeps f[k + 2] in range; a trailing "counter packets" with no
      // number leaves packets empty.
      for (size_t k = i + 1; k + 2 < f.size(); ++k) {
        if (f[k] == "counter" && f[k + 1] == "packets") {
          m.packets = ParseU64(f[k + 2]);
          break;
        }
      }
      out.push_back(std::move(m));
      break;  // one element per segment
    }
    // When no separator was found, end equals text.size(), so start moves past the end and the
    // loop stops.
    start = end + 1;
  }
  return out;
}

BlockSync::BlockSync(store::Store& st, exec::Runner& runner, LogFn log)
    : st_(st), runner_(runner), log_(log ? std::move(log) : DiscardLog()) {}

SysTime BlockSync::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

void BlockSync::Run(const Ctx& ctx) {
  while (SleepFor(ctx, kBlockSyncPeriod)) {
    try {
      Sync(ctx);
    } catch (const std::exception& e) {
      log_(fmt::format("auto-block mirror: {}", e.what()));
    }
  }
}

BlockSync::Listing BlockSync::listSet(const Ctx& ctx, const char* set) {
  Listing l;
  try {
    // Streamed, so a set of any size is listed whole: the members missing from a cut
    // listing would read as aged out.
    auto add = [&](std::string_view text) {
      for (auto& m : ParseSetListing(text)) l.members.push_back(std::move(m));
    };
    exec::LineReader lines(add);
    auto r =
        runner_.Run(ctx, exec::Cmd{{"nft", "-a", "list", "set", "inet", "filter", set}, std::nullopt, lines.Sink()});
    lines.Finish();
    // A failed run yields ok false and no members; Sync then skips ageing out for the whole pass.
    if (!r.Ok()) return Listing{};
    l.ok = true;
    add(r.err);
  } catch (const std::exception&) {
    l.ok = false;
  }
  return l;
}

std::optional<int64_t> BlockSync::tableHandle(const Ctx& ctx) {
  try {
    // Only the first table whose family is inet, whose name is filter and whose handle is an
    // integer counts; any parse error gives nullopt.
    auto r = runner_.Run(ctx, {"nft", "-j", "list", "tables"});
    if (!r.Ok()) return std::nullopt;
    const Json doc = ParseJSON(r.out);
    for (const auto& item : doc.value("nftables", Json::array())) {
      if (!item.contains("table")) continue;
      const auto& t = item["table"];
      if (t.value("family", "") == "inet" && t.value("name", "") == "filter" && t.contains("handle") &&
          t["handle"].is_number_integer())
        return t["handle"].get<int64_t>();
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

int64_t BlockSync::autoBlockTTL() {
  try {
    return store::AutoBlockMinutes(st_);
  } catch (const std::exception&) {
    return 0;
  }
}

void BlockSync::addMember(const Ctx& ctx, const std::string& address, const std::string& reason, uint64_t hits,
                          SysTime t) {
  int64_t count = 0;
  try {
    count = store::CountBlocksOf(st_, address);
  } catch (const std::exception&) {
    count = 0;
  }
  // Any stored row for the address, manual or auto, stops the insert, so an address is mirrored
  // once.
  if (count != 0) return;  // manual or already mirrored: left as it is
  const int64_t ttl = autoBlockTTL();
  store::BlockedIP b;
  b.Address = address;
  b.Reason = reason;
  // Clamped because the row holds int64 while nft counters are uint64.
  b.Hits = int64_t(std::min<uint64_t>(hits, INT64_MAX));
  b.CreatedUTC = FormatRFC3339(t);
  // A TTL of zero or less (including a failed store read) leaves the row without expiry.
  if (ttl > 0) b.ExpiresUTC = FormatRFC3339(t + std::chrono::minutes(ttl));
  int inserted = 0;
  try {
    inserted = store::AddAutoBlock(ctx, st_, b);
  } catch (const std::exception&) {
    return;  // tried again next pass
  }
  if (inserted > 0) log_(fmt::format("auto-block added: {} ({})", address, reason));
}

void BlockSync::ageOut(const Ctx& ctx, const std::vector<std::string>& live) {
  std::vector<std::string> stored;
  try {
    stored = store::AutoBlockAddresses(st_);
  } catch (const std::exception&) {
    return;
  }
  const std::set<std::string> liveSet(live.begin(), live.end());
  for (const auto& addr : stored) {
    if (liveSet.count(addr)) continue;
    int removed = 0;
    try {
      removed = store::RemoveAutoBlock(ctx, st_, addr);
    } catch (const std::exception&) {
      continue;
    }
    if (removed > 0) log_("auto-block aged out: " + addr);
  }
}

void BlockSync::Sync(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  // The handle is read before the listings so a reload during the pass shows up as before !=
  // after.
  const auto before = tableHandle(ctx);
  // A new table means a ruleset load emptied the sets: refill them before reading them,
  // or every block would look aged out.
  if (before && before != lastHandle_) restoreLocked(ctx);

  std::map<std::string, std::string> reasons;  // live address -> reason
  std::vector<std::string> order;              // first-seen order, for stable log lines
  std::map<std::string, uint64_t> hits;
  bool allListed = true;
  for (const auto& s : kAutoBlockSets) {
    Listing l = listSet(ctx, s.set);
    allListed = allListed && l.ok;
    for (const auto& m : l.members) {
      // An address in two sets keeps its first-seen place in order, takes the reason of the last
      // set listed, and sums its packets over both.
      if (!reasons.count(m.address)) order.push_back(m.address);
      reasons[m.address] = s.reason;
      if (m.packets) hits[m.address] += *m.packets;
    }
  }
  const auto after = tableHandle(ctx);
  // Recording before rather than after means a reload during this pass leaves a different handle
  // for the next pass, which then restores.
  if (before) lastHandle_ = before;

  const SysTime t = now();
  for (const auto& addr : order) addMember(ctx, addr, reasons[addr], hits[addr], t);
  for (const auto& [addr, total] : hits) {
    if (total == 0) continue;
    // Totals are summed over all sets before this clamp, so 0 is skipped and larger sums saturate
    // at INT64_MAX.
    const int64_t v = int64_t(std::min<uint64_t>(total, INT64_MAX));
    try {
      store::RaiseAutoBlockHits(st_, addr, v);
    } catch (const std::exception&) {
    }
  }
  // Only a complete listing of one and the same table says who left: a failed listing or a
  // reload during the pass is no evidence that a source is gone.
  if (allListed && before && after == before) ageOut(ctx, order);
}

int BlockSync::RestoreAutoBlocks(const Ctx& ctx) {
  std::lock_guard lk(mu_);
  const int n = restoreLocked(ctx);
  // Taking the handle after the load lets the next Sync see it unchanged and skip a second
  // restore.
  if (auto h = tableHandle(ctx)) lastHandle_ = h;
  return n;
}

int BlockSync::restoreLocked(const Ctx& ctx) {
  std::vector<store::BlockedIP> rows;
  try {
    rows = store::AutoBlocks(st_);
  } catch (const std::exception& e) {
    log_(fmt::format("auto-block restore: {}", e.what()));
    return 0;
  }
  const SysTime t = now();
  std::map<std::string, std::vector<std::string>> elements;  // set -> element texts
  int n = 0;
  for (const auto& row : rows) {
    const std::string& addr = row.Address;
    const char* set = SetOfReason(row.Reason);
    // Only values that parse strictly ever reach the nft script.
    if (!set || !net::ParseIPv4(addr)) continue;
    // The counter starts at the stored hits, with negatives floored to 0, so later listings keep
    // counting up from the mirrored figure.
    std::string elem = fmt::format("{} counter packets {} bytes 0", addr, std::max<int64_t>(0, row.Hits));
    const std::string& exp = row.ExpiresUTC;
    if (!exp.empty()) {
      const auto at = ParseRFC3339(exp);
      if (!at) continue;
      // Rounding up keeps a nearly expired row alive: 1.2 s left becomes "timeout 2s", and 0 or
      // less is skipped.
      const auto left = std::chrono::ceil<std::chrono::seconds>(*at - t);
      if (left.count() <= 0) continue;  // expired: the next pass ages the row out
      elem += fmt::format(" timeout {}s", left.count());
    }
    elements[set].push_back(std::move(elem));
    ++n;
  }
  // With no row to restore, nft is not run at all.
  if (n == 0) return 0;
  std::string script;
  for (const auto& [set, elems] : elements) {
    script += fmt::format("add element inet filter {} {{ ", set);
    for (size_t i = 0; i < elems.size(); ++i) script += (i ? ", " : "") + elems[i];
    script += " }\n";
  }
  try {
    auto r = runner_.Run(ctx, exec::Cmd{{"nft", "-f", "-"}, script});
    if (!r.Ok()) {
      log_(fmt::format("auto-block restore failed: {}: {}", r.Describe(), TrimSpace(r.err)));
      return 0;
    }
  } catch (const std::exception& e) {
    log_(fmt::format("auto-block restore failed: {}", e.what()));
    return 0;
  }
  log_(fmt::format("auto-block restore: {} address(es) back in their sets", n));
  return n;
}

LoopSpec BlockSyncPart(store::Store& st, exec::Runner& runner, LogFn log) {
  // The pass lambda holds the shared_ptr, so the BlockSync and its mutex and handle live as long
  // as the loop holds the pass.
  auto blocks = std::make_shared<BlockSync>(st, runner, std::move(log));
  return LoopSpec{.name = "blocksync",
                  .firstDelay = kBlockSyncPeriod,
                  .period = kBlockSyncPeriod,
                  .timing = Loop::Timing::Fixed,
                  .pass = [blocks](const Ctx& c, const LogFn&) { blocks->Sync(c); }};
}

}  // namespace brx::workers
