// The packet log: the kernel's NFLOG netlink group read into traffic rows, with a kernel
// text-log file as the fallback when the socket cannot be used.
#pragma once

#include <chrono>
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

std::string DefaultNflogSource(int group);  // "/var/log/brx/nflog-<group>.log"

// How the ingestion gets by while netlink is down.
struct NflogOptions {
  // The fallback file of a group, a kernel log that a system logger may write; an empty
  // function follows no file.
  std::function<std::string(int group)> Source = DefaultNflogSource;
  // Waits between netlink attempts, doubling from RetryMin up to RetryMax.
  std::chrono::milliseconds RetryMin{1000};
  std::chrono::milliseconds RetryMax{60000};
};

// Reads the group until ctx ends (then returns normally). Throws brx::Error on a setup or
// receive failure: "nflog: socket: ...", "nflog: bind: ...", "nflog: group bind: ...",
// "nflog: set mode: ...", "nflog: recv: ...". The sink runs on the caller's thread, in
// kernel order.
void ReadNFLOG(const Ctx& ctx, int group, const TrafficSink& sink);

// ReadNFLOG until ctx ends. A netlink failure is retried with back-off (RetryMin doubling
// to RetryMax; back to RetryMin once netlink has worked again) and never gives up: a
// group held by another process or a socket error must not end the packet log for the
// rest of the run. Between attempts the fallback file is followed from where it was left.
// degrade (when set) is called once per outage, with the first error. Returns when ctx
// ends.
void IngestNFLOGWithFallback(const Ctx& ctx, int group, const TrafficSink& sink, const DegradeFn& degrade,
                             const NflogOptions& opts = {});

// Follows a text file from its end at the first Follow, handing each complete line
// (without its line ends) to onLine. Waits for a missing file; starts over when the file
// is truncated or replaced under the same name. Follow returns when ctx ends (or its
// deadline passes) and the next Follow goes on from the same place; throws on a read
// error.
class LineFollower {
 public:
  explicit LineFollower(std::string path);
  ~LineFollower();
  LineFollower(const LineFollower&) = delete;
  LineFollower& operator=(const LineFollower&) = delete;

  void Follow(const Ctx& ctx, const std::function<void(std::string_view)>& onLine);

 private:
  struct state;
  std::string path_;
  std::unique_ptr<state> st_;
};

// One LineFollower followed until ctx ends.
void tailLines(const Ctx& ctx, const std::string& path, const std::function<void(std::string_view)>& onLine);

// The daemon's traffic ingestion: a reader thread running IngestNFLOGWithFallback and a
// writer thread that stores what it reads in batches (WriteTrafficBatch), so a burst of
// logged packets never waits on the disk in the reader and the kernel's queue keeps
// draining. Rows the store refuses are dropped (the store counts and reports them); a full
// queue drops rows too and says so once a minute. The queue's bound comes from the
// process's soft memory budget (QueueRowsFor). nflog says where the rows come from while
// netlink is down. The degrade line "[logs] NFLOG netlink unavailable, using line source:
// <error>" goes to log. It ends when ctx is cancelled, on Stop(), or when the object is
// destroyed (which waits for both threads and writes what is queued). The store must
// outlive it.
class TrafficIngest {
 public:
  // The queue holds at most kQueueRows rows, and no more than 1/kQueueBudgetShare of the
  // memory budget at about kQueueRowBytes a row (a row and its strings), never fewer than
  // kMinQueueRows.
  static constexpr int64_t kQueueRows = 65536;
  static constexpr int64_t kMinQueueRows = 4096;
  static constexpr int64_t kQueueBudgetShare = 64;
  static constexpr int64_t kQueueRowBytes = 256;
  static size_t QueueRowsFor(int64_t budgetBytes);

  TrafficIngest(const Ctx& ctx, Store& store, LogFn log, int group = kNflogGroup, NflogOptions nflog = {});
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
