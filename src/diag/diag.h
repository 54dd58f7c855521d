// The diagnostics bundle: which kinds of trouble the service's and the kernel's journal
// showed in the last hours, how often, one scrubbed example line of each (addresses, names,
// hardware addresses, URL paths and mail users masked), and memory pressure; and its upload
// to the maker's collection endpoint, which only happens once an https endpoint and the
// device serial are provisioned, the operator left diagnostics on, and there is a signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/exec.h"
#include "common/json.h"
#include "common/log.h"
#include "common/timefmt.h"

namespace brx::store {
class Store;
}

namespace brx::diag {

inline constexpr const char* kTelemetryKey = "diag_telemetry";
inline constexpr const char* kEndpointKey = "service_endpoint";
inline constexpr const char* kSerialKey = "device_serial";
inline constexpr std::chrono::hours kUploadPeriod{6};
inline constexpr std::chrono::seconds kUploadTimeout{15};

struct Signal {
  std::string kind;
  std::string detail;
  int64_t count = 0;
  friend bool operator==(const Signal&, const Signal&) = default;
};

struct Bundle {
  std::string serial;
  std::string fingerprint;
  std::string version;
  std::string collected_at;
  std::vector<Signal> signals;  // in order of first appearance, memory pressure last

  // {"serial","fingerprint","version","collected_at","signals":[{"kind","detail","count"}]}
  Json ToJSON() const;
};

// The signal kind of one journal line ("oom", "nft_apply_fail", "feed_sync_fail", "crash",
// "error"), or "" for none.
std::string classify(std::string_view line);
// line with URL credentials, paths and queries, mail user names, hardware addresses, IPv6
// and IPv4 addresses and domain names masked.
std::string Scrub(std::string_view line);
// Memory in use in percent from a /proc/meminfo text; 0 when it cannot be read.
int memPressurePct(std::string_view meminfo);

struct CollectOptions {
  std::string serial, fingerprint, version;
  SysTime now;
  int hours = 24;
  std::string meminfo = "/proc/meminfo";
};
// Scans the journal through runner (journalctl) and reads memory; never fails: a command
// that fails contributes nothing.
Bundle Collect(const Ctx& ctx, exec::Runner& runner, const CollectOptions& opts);

// The box's identity in bundles.
struct Identity {
  std::string serial;       // provisioned in schema_meta device_serial; empty: none yet
  std::string fingerprint;  // an id of this product derived from the machine id, never the id itself
};
Identity LoadIdentity(store::Store& st);
// The machine id hashed for this application (sd_id128_get_machine_app_specific); "" when
// the machine has none.
std::string AppSpecificMachineID();

enum class Outcome { Off, NotProvisioned, EndpointRefused, NoSignal, Unreachable, Rejected, Sent };

struct SendResult {
  Outcome outcome = Outcome::Off;
  int status = 0;   // the HTTP status when an answer came
  size_t signals = 0;
  std::string error;  // why the endpoint was refused or unreachable
};

struct Uploader {
  Uploader(store::Store& st, exec::Runner& runner, Identity id, LogFn log)
      : st(st), runner(runner), id(std::move(id)), log(std::move(log)) {}

  store::Store& st;
  exec::Runner& runner;
  Identity id;
  LogFn log;                         // the daemon's process log; lines carry "[diag]"
  std::string version;               // empty: the program's version
  std::string caFile;                // tests: a CA file for the endpoint; empty: the system's
  std::function<SysTime()> now;      // empty: the system clock
  std::string meminfo = "/proc/meminfo";

  // One upload attempt (the daemon's task and POST /api/diag/test).
  SendResult Send(const Ctx& ctx);
  // One Send at once, then one every kUploadPeriod until ctx ends.
  void Run(const Ctx& ctx);
};

// The journal's priority prefix for one line of the process log: "<3>" for an error,
// "<4>" for a warning, "" for the rest and whenever the process does not write to the
// journal (JOURNAL_STREAM unset), so plain runs stay plain text.
std::string_view JournalPriorityPrefix(std::string_view line);
std::string_view JournalPriorityPrefix(std::string_view line, bool underJournal);

}  // namespace brx::diag
