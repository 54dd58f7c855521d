// Parts: the daemon's start-up as a list. Each part is a small service (start, stop) or a
// loop description, registered in start-up order; Start runs them in that order, Stop
// ends them in reverse, every part gets a log function with its own tag, and a kickable
// part can be kicked by its name.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/ctx.h"
#include "common/error.h"
#include "common/log.h"
#include "common/loop.h"
#include "common/part.h"

namespace brx::daemon {

// The part descriptions live with the modules that offer them.
using brx::LoopSpec;
using brx::Service;
using brx::TaskService;

// Thrown by a start that must end the start-up (the daemon cannot run on what it found):
// Start stops the parts started so far and lets it out, and the daemon exits with it.
class StartAborted : public Error {
 public:
  explicit StartAborted(const std::string& what, int exitStatus = 1) : Error(what), exitStatus_(exitStatus) {}
  // What the process exits with.
  int ExitStatus() const { return exitStatus_; }

 private:
  int exitStatus_;
};

class Parts {
 public:
  // log receives every line; parts get it tagged.
  explicit Parts(LogFn log);
  ~Parts();  // Stop()
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // Registration, before Start. A name used twice, a part without start or pass and a
  // loop without a positive period are wiring mistakes: they throw brx::Error.
  void Add(Service s);
  void Add(LoopSpec l);

  // Starts every registered part in order; returns when each start returned. The parts
  // run under a stop source of the list's own, chained to ctx, so Stop ends them even
  // when ctx is never cancelled. Throws (before anything starts) when a name handed to
  // KickFn names no kickable part. A start that throws a std::exception is logged as
  // "<name> error: <what>" and the next part starts; a StartAborted, or anything else a
  // start throws, stops the parts started so far and leaves Start. Called once.
  void Start(const Ctx& ctx);
  // Cancels every part, then stops the started ones in reverse order; a second call does
  // nothing.
  void Stop();

  // Kicks the part registered under name; false when it is unknown, not kickable, not
  // started or skipped.
  bool Kick(std::string_view name);
  // A kick by name for a collaborator (the API, another worker); the name is resolved at
  // every call, so it may be asked for before that part is registered or started.
  std::function<void()> KickFn(std::string name);

  // The "[tag] " log function of the list's log.
  LogFn Tagged(const std::string& tag) const;

  // Names of the registered parts in start-up order.
  std::vector<std::string> Names() const;

 private:
  struct Entry;

  void startOne(Entry& e, const Ctx& ctx);
  Entry* find(std::string_view name);

  LogFn log_;
  std::stop_source stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> chain_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::set<std::string> kickNames_;  // asked for through KickFn
  mutable std::mutex mu_;            // guards the started state that Kick reads
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace brx::daemon
