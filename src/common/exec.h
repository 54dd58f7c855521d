// exec::Runner: every external program goes through this, as an argument vector (never a
// shell), with optional standard input and a Ctx that kills the child when it ends.
// Output past the runner's cap is dropped, and a run that lost output that way is a failed
// one: nobody reads a cut listing as the whole of it. Listings that may be long are streamed
// to the caller instead, which keeps only what it needs.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"

namespace brx::exec {

// Receives a child's standard output as it arrives, in pieces of any size. Throwing ends
// the child; the run then rethrows once the child is reaped.
using OutputSink = std::function<void(std::string_view)>;

struct Cmd {
  std::vector<std::string> argv;
  std::optional<std::string> input;  // written to the child's standard input, then closed
  // Set: standard output goes here whole, as it comes, and Result::out stays empty.
  OutputSink onOutput = nullptr;
};

struct Result {
  int status = 0;          // exit status when the child exited, else -1
  int signal = 0;          // the signal that ended the child, if any
  bool cancelled = false;  // killed because the Ctx was cancelled or its deadline passed
  std::string out;
  std::string err;
  bool truncated = false;  // out or err reached the runner's cap; the rest was read and dropped
  size_t cutAt = 0;        // that cap, when known

  // A cut output is a failure: what was kept is not what the program said.
  bool Ok() const { return status == 0 && signal == 0 && !cancelled && !truncated; }
  // "exit status 1", "signal: killed", "output cut at 4194304 bytes": how a failed run is
  // described in log lines.
  std::string Describe() const;
};

// Splits streamed output into lines (without their line feeds) as it comes, holding at
// most one partial line. A line longer than maxLine throws brx::Error, so a runaway line
// cannot grow memory either.
class LineReader {
 public:
  using LineFn = std::function<void(std::string_view)>;
  static constexpr size_t kDefaultMaxLine = size_t{64} << 10;

  explicit LineReader(LineFn fn, size_t max_line = kDefaultMaxLine) : fn_(std::move(fn)), maxLine_(max_line) {}
  // A sink feeding this reader, which must outlive the run.
  OutputSink Sink() {
    return [this](std::string_view piece) { Feed(piece); };
  }
  void Feed(std::string_view piece);
  // The last line, when the output did not end in a line feed.
  void Finish();

 private:
  LineFn fn_;
  size_t maxLine_;
  std::string partial_;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Throws brx::Error when the program cannot be started at all (not found, not
  // executable); a program that ran and failed is a Result with !Ok().
  virtual Result Run(const Ctx& ctx, const Cmd& cmd) = 0;

  Result Run(const Ctx& ctx, std::vector<std::string> argv) { return Run(ctx, Cmd{std::move(argv), std::nullopt}); }
};

// Runs real programs with posix_spawnp: a clean signal mask and default dispositions in the
// child, its own process group (so a cancelled script takes its children with it).
class RealRunner : public Runner {
 public:
  // Each of standard output and standard error keeps at most this much; a child that
  // prints without end cannot grow the daemon's memory with it. Streamed output is not cut.
  static constexpr size_t kDefaultMaxOutput = size_t{4} << 20;

  explicit RealRunner(size_t max_output = kDefaultMaxOutput) : maxOutput_(max_output) {}
  using Runner::Run;
  Result Run(const Ctx& ctx, const Cmd& cmd) override;

 private:
  size_t maxOutput_;
};

// Records every command; answers from a handler (success with no output by default). A
// command with a sink gets the answer's out through it.
class FakeRunner : public Runner {
 public:
  using Handler = std::function<Result(const Cmd&)>;
  // For stand-ins that block or look at the deadline they were given.
  using CtxHandler = std::function<Result(const Ctx&, const Cmd&)>;
  using Runner::Run;

  Result Run(const Ctx& ctx, const Cmd& cmd) override;

  // Answers commands whose argv starts with prefix; later rules win over earlier ones.
  void On(std::vector<std::string> prefix, Result r);
  void On(std::vector<std::string> prefix, Handler h);
  void OnCtx(std::vector<std::string> prefix, CtxHandler h);

  std::vector<Cmd> Calls() const;
  // Every call joined with spaces, for compact assertions.
  std::vector<std::string> CallLines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::vector<std::string>, CtxHandler>> rules_;
  std::vector<Cmd> calls_;
};

}  // namespace brx::exec
