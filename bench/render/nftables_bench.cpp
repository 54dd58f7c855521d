// Renders a large intent (50,000 manual blocks, 5,000 port forwards, the CIDRs of 200
// GeoIP countries) and times it beside `nft -c -f` on the same text, run in a fresh
// network namespace. Rendering should stay a small fraction of validating.
//
//   bench_render_nftables [--runs N] [--cidrs-per-country N]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ctx.h"
#include "common/exec.h"
#include "render/nftables.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Dotted(uint32_t v) { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255); }

// Country codes are the index written as two base-26 letters, so c = 27 gives "BB"; the CIDRs are
// one shared pool of countries × cidrsPerCountry prefixes.
brx::store::Intent LargeIntent(int countries, int cidrsPerCountry) {
  brx::store::Intent in;
  in.Geoip = {1, 1, "allow", "both"};
  in.Attack = {1, 1, 1, 50, 100, 200, 60};
  in.MgmtListeners = {{"lan", 1, 443, 0, 5}, {"wan", 1, 8443, 1, 5}};
  in.System = {1, "filter", 1, "nxdomain", "pool.ntp.org", "manual", 0, 5, 0, 1, 24, 262144};
  in.Lan = {1, "10.10.0.1", 16};
  in.WanIPs = {{1, "203.0.113.10", 24, "203.0.113.1", 1}, {2, "203.0.113.11", 24, "", 0}};
  in.NeverBlocks = {{1, "10.10.0.0/16", "LAN"}};

  // Country lists: consecutive /24s from 1.0.0.0, as cached lists are sorted as text.
  for (int c = 0; c < countries; ++c) in.GeoipCountries.push_back({fmt::format("{:c}{:c}", 'A' + c / 26, 'A' + c % 26), 1});
  uint32_t net = 1u << 24;
  for (int i = 0; i < countries * cidrsPerCountry; ++i, net += 256) in.GeoipCIDRs.push_back(Dotted(net) + "/24");
  std::sort(in.GeoipCIDRs.begin(), in.GeoipCIDRs.end());

  uint32_t blocked = (100u << 24) | (64u << 16);  // 100.64.0.0/10
  for (int i = 0; i < 50000; ++i)
    in.BlockedIPs.push_back({i + 1, Dotted(blocked + static_cast<uint32_t>(i)), "manual", "bench", 0, "t", ""});

  for (int i = 0; i < 5000; ++i) {
    std::string host = Dotted((10u << 24) | (10u << 16) | static_cast<uint32_t>(256 + i));
    in.PortForwards.push_back({i + 1, 1 + i % 2, i % 3 ? "tcp" : "udp", std::to_string(10000 + i), host, "443", i % 7 == 0,
                               1, "bench"});
  }
  return in;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 10, perCountry = 750;
  // Flags are read in pairs, so a trailing flag with no value is ignored and an unknown flag is
  // skipped with its next argument; a non-numeric value reads as 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--cidrs-per-country") perCountry = std::max(1, std::atoi(argv[i + 1]));
  }
  auto in = LargeIntent(200, perCountry);

  std::vector<double> times;
  std::string text;
  // Every run renders the same intent afresh; text keeps the last result, and that is the text
  // validated below.
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    text = brx::render::Nftables(in, brx::render::Inputs{});
    times.push_back(Millis(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  // The upper middle for an even count: with 10 runs, index 5, the sixth fastest.
  double median = times[times.size() / 2];
  std::printf("intent: %zu manual blocks, %zu port forwards, %zu GeoIP prefixes of 200 countries\n", in.BlockedIPs.size(),
              in.PortForwards.size(), in.GeoipCIDRs.size());
  std::printf("ruleset: %.1f MB\n", static_cast<double>(text.size()) / 1e6);
  std::printf("render:  median %.1f ms, min %.1f ms over %d runs\n", median, times.front(), runs);

  // mkdtemp rewrites the XXXXXX in place, so dir then names the created directory.
  char dir[] = "/tmp/brx-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string path = std::string(dir) + "/ruleset.nft";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // nft reads it.
  std::ofstream(path) << text;
  brx::exec::RealRunner runner;
  int rc = 0;
  try {
    auto t0 = Clock::now();
    // The timed span includes starting unshare and nft, and is a single run set against the
    // render's median.
    auto res = runner.Run(brx::Ctx(), {"unshare", "-n", "nft", "-c", "-f", path});
    double nft = Millis(Clock::now() - t0);
    if (!res.Ok()) {
      std::printf("nft -c:  refused the ruleset (%s): %.300s\n", res.Describe().c_str(), res.err.c_str());
      rc = 1;
    } else {
      std::printf("nft -c:  %.1f ms (unshare -n nft -c -f, one run)\n", nft);
      std::printf("render is %.2f%% of validation\n", 100.0 * median / nft);
    }
  } catch (const std::exception& e) {
    std::printf("nft -c:  not run (%s)\n", e.what());
    rc = 1;
  }
  std::filesystem::remove_all(dir);
  return rc;
}
