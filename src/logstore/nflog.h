// The packet log: the kernel's NFLOG netlink group read into traffic rows, with a kernel
// text-log file as the fallback when the socket cannot be used.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/ctx.h"
#include "common/log.h"
#include "logstore/nflog_parse.h"
#include "logstore/store.h"

namespace brx::logstore {

inline constexpr int kNflogGroup = 100;

using TrafficSink = std::function<void(const TrafficRow&)>;
using DegradeFn = std::function<void(const std::exception&)>;

// The fallback file of a group; replaceable (tests point it into their temp dir).
extern std::function<std::string(int group)> NflogSource;
std::string DefaultNflogSource(int group);  // "/var/log/brx/nflog-<group>.log"

// Reads the group until ctx ends (then returns normally). Throws brx::Error on a setup or
// receive failure: "nflog: socket: ...", "nflog: bind: ...", "nflog: group bind: ...",
// "nflog: set mode: ...", "nflog: recv: ...". The sink runs on the caller's thread, in
// kernel order.
void ReadNFLOG(const Ctx& ctx, int group, const TrafficSink& sink);

// ReadNFLOG; when it fails while ctx is live, calls degrade once (when set) and follows
// NflogSource(group) for the rest of ctx's life. Returns normally when ctx ends; throws
// the error that ended the file reading otherwise.
void IngestNFLOGWithFallback(const Ctx& ctx, int group, const TrafficSink& sink, const DegradeFn& degrade);

// Follows a text file from its current end, handing each complete line (without its line
// ends) to onLine. Waits for a missing file; starts over when the file is truncated or
// replaced under the same name. Returns normally when ctx ends.
void tailLines(const Ctx& ctx, const std::string& path, const std::function<void(std::string_view)>& onLine);

// The daemon's traffic ingestion: a reader thread running IngestNFLOGWithFallback and a
// writer thread that stores what it reads in batches (WriteTrafficBatch), so a burst of
// logged packets never waits on the disk in the reader and the kernel's queue keeps
// draining. Rows the store refuses are dropped; a full queue drops rows too and says so
// once a minute. The degrade line "[logs] NFLOG netlink unavailable, using line source:
// <error>" goes to log. It ends when ctx is cancelled, on Stop(), or when the object is
// destroyed (which waits for both threads and writes what is queued). The store must
// outlive it.
class TrafficIngest {
 public:
  static constexpr size_t kQueueRows = 65536;

  TrafficIngest(const Ctx& ctx, Store& store, LogFn log, int group = kNflogGroup);
  ~TrafficIngest();
  TrafficIngest(const TrafficIngest&) = delete;
  TrafficIngest& operator=(const TrafficIngest&) = delete;

  void Stop();  // asks both threads to end and waits for them

 private:
  struct queue;
  std::unique_ptr<queue> queue_;
  std::jthread writer_;
  std::jthread reader_;
};

}  // namespace brx::logstore
