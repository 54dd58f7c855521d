// A lower CPU priority for the calling thread while some work runs, for work that must not
// take the cores from more urgent work beside it (a guesser's password check, a listing of
// the whole connection tracker). Only where the thread may raise it back afterwards
// (CAP_SYS_NICE or RLIMIT_NICE): otherwise the thread would stay low for good, and nothing
// changes. Threads and programs the work starts meanwhile inherit it.
#pragma once

#include <optional>

namespace brx {

class LowerPriority {
 public:
  explicit LowerPriority(int nice);
  ~LowerPriority();
  LowerPriority(LowerPriority&& o) noexcept : own_(o.own_) { o.own_.reset(); }
  LowerPriority& operator=(LowerPriority&&) = delete;
  LowerPriority(const LowerPriority&) = delete;

 private:
  std::optional<int> own_;  // the thread's own nice value, while lowered
};

// A higher CPU priority for the calling thread while urgent work runs (the owner's password
// check beside a flood of refusals), where the process may take one (CAP_SYS_NICE or
// RLIMIT_NICE); otherwise nothing changes. Going back down is always allowed.
class RaisePriority {
 public:
  explicit RaisePriority(int nice);  // the nice value to run at, below the thread's own
  ~RaisePriority();
  RaisePriority(RaisePriority&& o) noexcept : own_(o.own_) { o.own_.reset(); }
  RaisePriority& operator=(RaisePriority&&) = delete;
  RaisePriority(const RaisePriority&) = delete;

 private:
  std::optional<int> own_;  // the thread's own nice value, while raised
};

}  // namespace brx
