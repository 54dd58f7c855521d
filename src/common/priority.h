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

}  // namespace brx
