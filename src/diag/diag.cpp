/*
 * Builds the diagnostics bundle and uploads it. Collect runs two journalctl scans through the
 * runner, passes each output line to classify, keeps a Scrub-bed first line and a count per kind,
 * and then adds a memory-pressure signal from memPressurePct. Uploader::Send checks the store's
 * telemetry, endpoint and serial settings, collects, and POSTs the JSON from Bundle::ToJSON to the
 * endpoint's /diag path. Run repeats Send every upload period until the context ends.
 * JournalPriorityPrefix reuses classify to pick a journal priority for the daemon's own log lines.
 */
#include "diag/diag.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <systemd/sd-id128.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/httpclient.h"
#include "common/strings.h"
#include "common/version.h"
#include "store/store.h"

namespace brx::diag {

namespace {

// This product's key for deriving its own id from the machine id.
constexpr sd_id128_t kAppID = SD_ID128_ARRAY(81, 38, a4, 00, 6c, 7b, 41, 4c, 84, 52, b9, d5, fb, c6, 71, 59);

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// ASCII letters, digits and underscore: the same set RE2 uses for \b, so MaskIPv6 finds word edges
// the same way Scrub's patterns do.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Masks every run of hex digits and colons with at least two colons (full and compressed
// IPv6 forms, "::1", with an optional prefix length) that stands as a word of its own.
std::string MaskIPv6(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // A run may only begin at a word edge. In "id12::1" the hex digits and the first colon follow
    // word characters, so they are copied through; the run ":1" that starts at the second colon
    // has a single colon and is not masked.
    const bool startsRun = (IsHex(s[i]) || s[i] == ':') && (i == 0 || !IsWordChar(s[i - 1]));
    if (!startsRun) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    while (j < s.size() && (IsHex(s[j]) || s[j] == ':' || s[j] == '.')) ++j;
    while (j > i && s[j - 1] == '.') --j;  // a full stop ends the sentence, not the address
    std::string_view run = s.substr(i, j - i);
    size_t end = j;
    // One to three digits after a '/' are swallowed with the address, so "fe80::1/64" becomes
    // "[ipv6]". A '/' with no digits after it leaves end at the run's end.
    if (end < s.size() && s[end] == '/') {
      size_t k = end + 1;
      while (k < s.size() && k - end <= 3 && s[k] >= '0' && s[k] <= '9') ++k;
      if (k > end + 1) end = k;
    }
    // The address must also end at a word edge. In "::1x" the run "::1" is followed by a letter,
    // so it is copied back unmasked.
    const bool wordEnds = end == s.size() || !IsWordChar(s[end]);
    const bool looksIPv6 = std::count(run.begin(), run.end(), ':') >= 2 &&
                           std::any_of(run.begin(), run.end(), [](char c) { return IsHex(c); });
    if (wordEnds && looksIPv6) {
      out += "[ipv6]";
      i = end;
    } else {
      // Scanning resumes at j rather than end, so any digits after a '/' go through the main loop
      // again.
      out.append(run);
      i = j;
    }
  }
  return out;
}

void ReplaceAll(std::string& s, const RE2& re, std::string_view with) { RE2::GlobalReplace(&s, re, with); }

}  // namespace

Json Bundle::ToJSON() const {
  Json sigs = Json::array();
  for (const auto& s : signals) {
    Json o = Json::object();
    o["kind"] = s.kind;
    o["detail"] = s.detail;
    o["count"] = s.count;
    sigs.push_back(std::move(o));
  }
  Json b = Json::object();
  b["serial"] = serial;
  b["fingerprint"] = fingerprint;
  b["version"] = version;
  b["collected_at"] = collected_at;
  b["signals"] = std::move(sigs);
  return b;
}

// Tests run from the most specific kind to the most general on the lower-cased line, and the first
// hit wins. "nft apply failed: fatal" is nft_apply_fail, not crash; a line whose only keyword is
// "failed" falls through to error.
std::string classify(std::string_view raw) {
  const std::string l = ToLowerASCII(raw);
  if (Contains(l, "out of memory") || Contains(l, "oom-killer") || Contains(l, "killed process")) return "oom";
  if (Contains(l, "nft apply failed") || Contains(l, "nft validate failed") || Contains(l, "ruleset apply"))
    return "nft_apply_fail";
  if (Contains(l, "fetch failed") || (Contains(l, "feed") && Contains(l, "fail"))) return "feed_sync_fail";
  if (Contains(l, "panic") || Contains(l, "fatal")) return "crash";
  if (Contains(l, "error") || Contains(l, "failed")) return "error";
  return "";
}

std::string Scrub(std::string_view line) {
  static const RE2 kUserinfo(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#@]*@)");
  static const RE2 kURLPath(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s/?#]+)[/?#][^\s"'<>]*)");
  static const RE2 kMailUser(R"([A-Za-z0-9._%+\-]+@([A-Za-z0-9]))");
  static const RE2 kMAC(R"(\b(?:[0-9a-fA-F]{2}:){5}[0-9a-fA-F]{2}\b)");
  static const RE2 kDashedMAC(R"(\b(?:[0-9a-fA-F]{2}-){5}[0-9a-fA-F]{2}\b)");
  static const RE2 kIPv4(R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(?:/\d{1,2})?\b)");
  static const RE2 kDomain(R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}\b)");
  std::string s(line);
  ReplaceAll(s, kUserinfo, "\\1[user]@");
  ReplaceAll(s, kURLPath, "\\1/[path]");
  ReplaceAll(s, kMailUser, "[user]@\\1");
  ReplaceAll(s, kMAC, "[mac]");
  ReplaceAll(s, kDashedMAC, "[mac]");
  s = MaskIPv6(s);
  ReplaceAll(s, kIPv4, "[ip]");
  ReplaceAll(s, kDomain, "[domain]");
  return s;
}

// Reads the first number after the MemTotal: and MemAvailable: keys. A missing MemAvailable leaves
// avail at 0, so pressure then reads 100. Example: total 2000000 and available 150000 give
// 1850000/2000000*100 = 92.5, truncated to 92.
int memPressurePct(std::string_view meminfo) {
  int64_t total = 0, avail = 0;
  size_t start = 0;
  while (start < meminfo.size()) {
    size_t end = meminfo.find('\n', start);
    if (end == std::string_view::npos) end = meminfo.size();
    const std::string_view line = meminfo.substr(start, end - start);
    auto field = [&](std::string_view key, int64_t& into) {
      if (!line.starts_with(key)) return;
      std::string_view rest = TrimSpace(line.substr(key.size()));
      rest = rest.substr(0, rest.find_first_of(" \t"));
      into = std::atoll(std::string(rest).c_str());
    };
    field("MemTotal:", total);
    field("MemAvailable:", avail);
    start = end + 1;
  }
  // No MemTotal, as with an empty or unreadable text, gives 0 instead of a division by zero.
  if (total <= 0) return 0;
  return int(double(total - avail) / double(total) * 100.0);
}

Bundle Collect(const Ctx& ctx, exec::Runner& runner, const CollectOptions& opts) {
  Bundle b;
  b.serial = opts.serial;
  b.fingerprint = opts.fingerprint;
  b.version = opts.version;
  b.collected_at = FormatRFC3339(opts.now);
  // Both scans look back opts.hours hours: "-24h" by default.
  const std::string since = fmt::format("-{}h", opts.hours);
  // The first scan takes the service unit at warning and worse; the second takes kernel lines
  // matching the OOM pattern. "-o cat" prints bare messages, so classify and Scrub never see
  // journal metadata.
  const std::vector<std::vector<std::string>> scans = {
      {"journalctl", "-u", "brx", "--since", since, "-p", "warning", "--no-pager", "-o", "cat"},
      {"journalctl", "-k", "--since", since, "--no-pager", "-o", "cat", "-g", "Out of memory|oom-killer|Killed process"},
  };
  std::map<std::string, size_t> at;  // kind -> index in signals
  // Each scan is counted as it streams in, so a long journal is counted whole; a failed
  // scan still gives what it printed.
  exec::LineReader lines([&](std::string_view raw) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty()) return;
    const std::string kind = classify(line);
    if (kind.empty()) return;
    auto it = at.find(kind);
    // The first line of a kind becomes its detail and fixes the kind's place in the vector. Later
    // lines of that kind only raise its count.
    if (it == at.end()) {
      at[kind] = b.signals.size();
      b.signals.push_back({kind, Scrub(line), 1});
    } else {
      ++b.signals[it->second].count;
    }
  });
  for (const auto& argv : scans) {
    // A thrown error is ignored just like a failed run, and Finish runs after every scan either
    // way.
    try {
      runner.Run(ctx, exec::Cmd{argv, std::nullopt, lines.Sink()});
    } catch (const std::exception&) {
    }
    lines.Finish();
  }
  std::string meminfo;
  try {
    // A failed or throwing read leaves meminfo empty, which memPressurePct turns into 0, so no
    // pressure signal is added.
    auto r = runner.Run(ctx, {"cat", opts.meminfo});
    if (r.Ok()) meminfo = r.out;
  } catch (const std::exception&) {
  }
  // Above 89 percent, i.e. 90 and up, one resource_pressure signal is appended after all journal
  // kinds.
  if (const int pct = memPressurePct(meminfo); pct > 89)
    b.signals.push_back({"resource_pressure", fmt::format("memory used ~{}%", pct), 1});
  return b;
}

// Returns "" when the app-specific id cannot be derived. Otherwise the id text that
// sd_id128_to_string writes into the local buffer is copied into the returned string.
std::string AppSpecificMachineID() {
  sd_id128_t id;
  if (sd_id128_get_machine_app_specific(kAppID, &id) < 0) return "";
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

// A store error reads as no serial, which makes Send report NotProvisioned later.
Identity LoadIdentity(store::Store& st) {
  Identity id;
  try {
    id.serial = st.GetMeta(kSerialKey).value_or("");
  } catch (const std::exception&) {
    id.serial.clear();
  }
  id.fingerprint = AppSpecificMachineID();
  return id;
}

SendResult Uploader::Send(const Ctx& ctx) {
  SendResult res;
  // A store error counts as an unset key.
  auto meta = [&](const char* key) {
    try {
      return st.GetMeta(key).value_or("");
    } catch (const std::exception&) {
      return std::string();
    }
  };
  // Only the exact value "0" turns uploads off; an unset or unreadable key leaves them on.
  if (meta(kTelemetryKey) == "0") return res;  // Off
  const std::string endpoint = meta(kEndpointKey);
  if (endpoint.empty() || id.serial.empty()) {
    res.outcome = Outcome::NotProvisioned;
    return res;
  }
  // The bundle leaves the box only encrypted and only to a server that proves who it is.
  if (ToLowerASCII(endpoint.substr(0, 8)) != "https://") {
    res.outcome = Outcome::EndpointRefused;
    res.error = "service endpoint must be https";
    return res;
  }
  CollectOptions co;
  co.serial = id.serial;
  co.fingerprint = id.fingerprint;
  co.version = version.empty() ? std::string(kVersion) : version;
  co.now = now ? now() : std::chrono::system_clock::now();
  co.meminfo = meminfo;
  const Bundle b = Collect(ctx, runner, co);
  res.signals = b.signals.size();
  // Nothing is posted when the journal showed no trouble and memory was below 90 percent.
  if (b.signals.empty()) {
    res.outcome = Outcome::NoSignal;
    return res;
  }
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "POST";
  req.url = base + "/diag";
  req.headers.Add("Content-Type", "application/json");
  req.body = MarshalJSON(b.ToJSON());
  req.timeout = kUploadTimeout;
  // A 3xx answer is not followed; its status falls outside 200..299 and counts as Rejected.
  req.follow_redirects = false;
  req.max_body = 64 << 10;
  req.truncate_body = true;  // the answer's body is not read
  req.ca_file = caFile;
  http::Response resp;
  try {
    resp = http::Do(ctx, req);
  } catch (const std::exception& e) {
    res.outcome = Outcome::Unreachable;
    res.error = e.what();
    return res;
  }
  res.status = resp.status;
  if (resp.status < 200 || resp.status > 299) {
    res.outcome = Outcome::Rejected;
    if (log) log(fmt::format("[diag] health bundle not accepted: http {}", resp.status));
    return res;
  }
  res.outcome = Outcome::Sent;
  if (log) log(fmt::format("[diag] health bundle sent: {} signal kinds", b.signals.size()));
  return res;
}

// The first Send happens at once. The loop ends when SleepFor returns false. Send's results are
// not kept.
void Uploader::Run(const Ctx& ctx) {
  do {
    Send(ctx);
  } while (SleepFor(ctx, kUploadPeriod));
}

std::string_view JournalPriorityPrefix(std::string_view line, bool underJournal) {
  if (!underJournal) return "";
  // The worst states first, whatever else the line says: a box on the fail-closed ruleset
  // or on none is critical; a damaged database is an error; running on the kept ruleset,
  // each retry that still fails and a row left out of the ruleset are warnings.
  const std::string lower = ToLowerASCII(line);
  for (const char* w : {"no ruleset loaded", "fail-closed ruleset loaded"})
    if (Contains(lower, w)) return "<2>";
  for (const char* w : {"intent database", "brx cannot run on it"})
    if (Contains(lower, w) && (std::string_view(w) != "intent database" || Contains(lower, "damaged"))) return "<3>";
  for (const char* w : {"the last ruleset that loaded", "reconcile retry "})
    if (Contains(lower, w)) return "<4>";
  // Next come the classify kinds. Feed trouble is a warning and every other kind an error: "fetch
  // failed" gives <4>, "oom-killer" gives <3>.
  const std::string kind = classify(line);
  if (kind == "feed_sync_fail") return "<4>";
  if (!kind.empty()) return "<3>";
  for (const char* w : {"warning", "rejected", "refused", "keeping last-good", "not accepted", " left out"})
    if (Contains(lower, w)) return "<4>";
  return "";
}

std::string_view JournalPriorityPrefix(std::string_view line) {
  // A set, non-empty JOURNAL_STREAM means the process's output is connected to the journal.
  const char* js = std::getenv("JOURNAL_STREAM");
  return JournalPriorityPrefix(line, js != nullptr && *js != '\0');
}

}  // namespace brx::diag
