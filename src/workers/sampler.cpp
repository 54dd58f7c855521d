/*
 * Gathers host counters and stores them once every kSamplePeriod as one metric sample: WAN
 * interface byte totals from a net-dev listing, the conntrack count, the number of automatic
 * blocks and the SYN-drop packets counted in an nft set. Dashboard serves the console live counts
 * and block lists, and Metrics returns the newest stored samples. Each counter that fails to read
 * adds 0 instead of stopping the sample. SamplerPart shares one Sampler between the loop and other
 * holders of the pointer.
 */
#include "workers/sampler.h"

#include <charconv>

#include "common/fsutil.h"
#include "common/number.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "store/blocks.h"
#include "store/metrics.h"
#include "store/tables.h"

namespace brx::workers {

namespace {

// Text that ParseNumber rejects becomes 0.
int64_t parseInt(std::string_view s) {
  return ParseNumber<int64_t>(s).value_or(0);
}

}  // namespace

// Finds the trimmed line that begins "iface:". After the colon, field 0 is the received bytes and
// field 8 the transmitted bytes: "wan0: 1234 10 0 0 0 0 0 0 5678 ..." gives {1234, 5678}. The
// colon check stops "wan0" from matching "wan01:". A line with 8 fields or fewer is skipped, and
// when nothing matches the result is {0, 0}.
std::pair<int64_t, int64_t> IfaceBytesFrom(std::string_view netDev, std::string_view iface) {
  while (!netDev.empty()) {
    size_t nl = netDev.find('\n');
    std::string_view line = TrimSpace(netDev.substr(0, nl));
    netDev = nl == std::string_view::npos ? std::string_view{} : netDev.substr(nl + 1);
    if (!line.starts_with(iface) || line.size() <= iface.size() || line[iface.size()] != ':') continue;
    auto f = SplitFields(line.substr(iface.size() + 1));
    if (f.size() > 8) return {parseInt(f[0]), parseInt(f[8])};
  }
  return {0, 0};
}

// Adds up the digits after each "counter packets " tag: "counter packets 3 bytes 180, counter
// packets 4" gives 7. A tag with no digits after it adds nothing.
int64_t CounterPacketsSum(std::string_view s) {
  static constexpr std::string_view kTag = "counter packets ";
  int64_t sum = 0;
  for (size_t at = s.find(kTag); at != std::string_view::npos; at = s.find(kTag, at + 1)) {
    size_t b = at + kTag.size(), e = b;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    if (e > b) sum += parseInt(s.substr(b, e - b));
  }
  return sum;
}

Sampler::Sampler(store::Store& st, exec::Runner& runner, IfaceFn wan, SamplerPaths paths)
    : st_(st), runner_(runner), wan_(std::move(wan)), paths_(std::move(paths)) {}

Sampler::Sampler(store::Store& st, exec::Runner& runner, std::string wan, SamplerPaths paths)
    : Sampler(st, runner, IfaceFn([wan = std::move(wan)] { return wan; }), std::move(paths)) {}

std::pair<int64_t, int64_t> Sampler::IfaceBytes() const {
  // A missing or empty WAN name falls back to "wan0".
  std::string wan = wan_ ? wan_() : "";
  if (wan.empty()) wan = "wan0";
  auto text = fs::ReadFile(paths_.netDev);
  return text ? IfaceBytesFrom(*text, wan) : std::pair<int64_t, int64_t>{0, 0};
}

int64_t Sampler::ConntrackCount() const {
  auto text = fs::ReadFile(paths_.conntrackCount);
  return text ? parseInt(TrimSpace(*text)) : 0;
}

// The sum counts only when the command succeeds within 5 seconds; a failed or throwing run gives
// 0.
int64_t Sampler::SynDropPackets(const Ctx& ctx) const {
  try {
    // Streamed: under a flood the set can list more than the runner keeps.
    int64_t sum = 0;
    exec::LineReader lines([&](std::string_view line) { sum += CounterPacketsSum(line); });
    auto r = runner_.Run(ctx.WithTimeout(std::chrono::seconds(5)),
                         exec::Cmd{{"nft", "list", "set", "inet", "filter", "dynb_syn"}, std::nullopt, lines.Sink()});
    lines.Finish();
    return r.Ok() ? sum : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// A counter that throws gives 0, so one failing table read still lets the rest of the sample be
// stored.
int64_t Sampler::count(int64_t (*counter)(store::Store&)) const {
  try {
    return counter(st_);
  } catch (const std::exception&) {
    return 0;
  }
}

// Every reading is taken before the write, and a failed AddMetricSample loses only this tick's
// sample.
void Sampler::Sample(const Ctx& ctx) {
  // Plain names, not a structured binding: clang 14 refuses a lambda that captures one.
  const auto bytes = IfaceBytes();
  const int64_t rx = bytes.first, tx = bytes.second;
  const int64_t conntrack = ConntrackCount();
  // The attack-events chart reads its rises: an operator's own block is no attack.
  const int64_t autoblocks = count(store::CountAutoBlocks);
  const int64_t syn = SynDropPackets(ctx);
  try {
    // rx and tx copied into the capture: clang 14 cannot capture a structured binding.
    store::AddMetricSample(ctx, st_,
                           {.TsUTC = store::nowUTC(),
                            .RxBytes = rx,
                            .TxBytes = tx,
                            .Conntrack = conntrack,
                            .Autoblocks = autoblocks,
                            .SynDrops = syn});
  } catch (const std::exception&) {
    // the next tick samples again
  }
}

Json Sampler::Dashboard(const Ctx&) const {
  // The byte totals are read live from the net-dev file, not from a stored sample.
  const auto [rx, tx] = IfaceBytes();
  // Members in the order of their names, as the console has always received them.
  Json out = Json::object();
  out["blocked_auto"] = count(store::CountAutoBlocks);
  try {
    // The dashboard's bars: the sources blocked in the last day, by country.
    const auto since = FormatRFC3339(std::chrono::system_clock::now() - std::chrono::hours(24));
    Json countries = Json::array();
    for (const auto& c : store::BlockedSourceCountries(st_, since, kBlockedCountriesShown)) {
      Json item = Json::object();
      item["cc"] = c.cc;
      item["count"] = c.count;
      countries.push_back(std::move(item));
    }
    out["blocked_countries"] = std::move(countries);
  } catch (const std::exception&) {
    // left out, as a failed read shows
  }
  try {
    Json list = Json::array();
    for (const auto& b : store::NewestBlocks(st_))
      list.push_back(
          store::RecordJSON("blocked_ip", &b, {"address", "created_utc", "expires_utc", "hits", "reason", "source"}));
    out["blocked_list"] = std::move(list);
  } catch (const std::exception&) {
    // left out, as a failed read shows
  }
  out["blocked_manual"] = count(store::CountManualBlocks);
  out["blocked_total"] = count(store::CountBlocks);
  out["conntrack"] = ConntrackCount();
  out["rx_bytes"] = rx;
  out["tx_bytes"] = tx;
  return out;
}

Json Sampler::Metrics(const Ctx&, std::string_view window) const {
  // The "24h" window asks for the 8640 newest samples; any other value, including an unknown one,
  // asks for 288.
  const int64_t limit = window == "24h" ? 8640 : 288;
  Json out = Json::array();
  for (const auto& m : store::NewestMetricSamples(st_, limit)) {
    Json item = Json::object();
    item["autoblocks"] = m.Autoblocks;
    item["conntrack"] = m.Conntrack;
    item["rx"] = m.RxBytes;
    item["ts"] = m.TsUTC;
    item["tx"] = m.TxBytes;
    out.push_back(std::move(item));
  }
  return out;
}

// Fixed timing with the first pass one period after start; the shared pointer keeps the sampler
// alive for as long as the loop holds it.
LoopSpec SamplerPart(std::shared_ptr<Sampler> s) {
  return LoopSpec{.name = "sampler",
                  .firstDelay = kSamplePeriod,
                  .period = kSamplePeriod,
                  .timing = Loop::Timing::Fixed,
                  .pass = [s](const Ctx& c, const LogFn&) { s->Sample(c); }};
}

}  // namespace brx::workers
