/*
 * Runs external commands. RealRunner spawns the child in its own process group with pipes for
 * standard input, output and error, feeds the input and drains both outputs in one poll loop,
 * kills the group when the context ends or the output sink throws, then reaps the child into a
 * Result. FakeRunner records each call and answers from the newest rule whose argv prefix matches.
 * LineReader splits fed chunks into lines under a length limit.
 */
#include "common/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/error.h"
#include "common/displaytext.h"

extern char** environ;

namespace brx::exec {

std::string Result::Describe() const {
  auto ending = [&]() -> std::string {
    // A cancelled run reports as killed whatever the child's real ending, since cancelling sends
    // SIGKILL.
    if (cancelled) return "signal: killed";
    if (signal != 0) {
      std::string name = sigabbrev_np(signal) ? sigabbrev_np(signal) : std::to_string(signal);
      if (signal == SIGKILL) return "signal: killed";
      if (signal == SIGTERM) return "signal: terminated";
      return "signal: " + name;
    }
    return "exit status " + std::to_string(status);
  };
  if (!truncated) return ending();
  const std::string cut = cutAt ? "output cut at " + std::to_string(cutAt) + " bytes" : "output cut";
  // A truncated but otherwise clean run reports only the cut.
  if (status == 0 && signal == 0 && !cancelled) return cut;
  return ending() + ", " + cut;
}

void LineReader::Feed(std::string_view piece) {
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    // The limit counts the held partial line plus this piece's part, so a line split across many
    // pieces is still bounded.
    if (partial_.size() + part.size() > maxLine_)
      throw Error("output line longer than " + std::to_string(maxLine_) + " bytes");
    if (nl == std::string_view::npos) {
      partial_.append(part);
      return;
    }
    if (partial_.empty()) {
      fn_(part);
    } else {
      partial_.append(part);
      fn_(partial_);
      partial_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
}

void LineReader::Finish() {
  if (partial_.empty()) return;
  std::string last;
  // Swapping empties partial_ before fn_ runs, so a second Finish does nothing.
  last.swap(partial_);
  fn_(last);
}

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { Close(); }
  void Close() {
    for (int& f : fd)
      if (f >= 0) {
        ::close(f);
        f = -1;
      }
  }
};

void MakePipe(Pipe& p) {
  // O_CLOEXEC keeps these ends out of other children; the dup2 actions give this child its own
  // copies on 0, 1 and 2.
  if (::pipe2(p.fd, O_CLOEXEC) != 0) throw Error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace

Result RealRunner::Run(const Ctx& ctx, const Cmd& cmd) {
  if (cmd.argv.empty()) throw Error("exec: no command");
  Pipe in, out, err;
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The child starts with no blocked signals and default handlers for all of them, whatever this
  // process set, such as an ignored SIGPIPE.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Process group 0 makes the child lead a new group, so kill(-pid) also reaches its descendants.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (rc == ENOENT) throw Error("exec: " + Quote(cmd.argv[0]) + ": executable file not found in $PATH");
    throw Error("exec: " + Quote(cmd.argv[0]) + ": " + std::strerror(rc));
  }
  ::close(in.fd[0]);
  in.fd[0] = -1;
  ::close(out.fd[1]);
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;

  Result res;
  std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  size_t written = 0;
  // With no input, the child's standard input closes at once; otherwise writes are nonblocking, so
  // a child that stops reading cannot stall the loop.
  if (input.empty()) {
    in.Close();
  } else {
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  }
  bool killed = false;
  auto kill = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
  };
  // What the output sink threw: the child is killed and reaped before it goes on.
  std::exception_ptr sinkFailed;
  char buf[65536];
  // The loop ends when both outputs reach end of file or fail; the 50 ms poll timeout makes it
  // check the context at least that often.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    if (!killed && ctx.Done()) {
      kill();
      res.cancelled = true;
    }
    pollfd fds[3];
    int n = 0;
    int io = -1, oi = -1, ei = -1;
    if (in.fd[1] >= 0) {
      io = n;
      fds[n++] = {in.fd[1], POLLOUT, 0};
    }
    if (out.fd[0] >= 0) {
      oi = n;
      fds[n++] = {out.fd[0], POLLIN, 0};
    }
    if (err.fd[0] >= 0) {
      ei = n;
      fds[n++] = {err.fd[0], POLLIN, 0};
    }
    int pr = ::poll(fds, n, 50);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (io >= 0 && fds[io].revents) {
      ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A hard write error counts the input as sent, which closes the pipe.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        ::close(in.fd[1]);
        in.fd[1] = -1;
      }
    }
    auto drain = [&](int idx, Pipe& p, std::string& into, const OutputSink* sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(p.fd[0], buf, sizeof buf);
      if (r > 0) {
        if (sink) {
          if (sinkFailed) return;
          try {
            (*sink)(std::string_view(buf, static_cast<size_t>(r)));
          } catch (...) {
            sinkFailed = std::current_exception();
            if (!killed) kill();
          }
          return;
        }
        // Past the cap the pipe is still drained, so the child never blocks on it.
        const size_t keep = std::min(static_cast<size_t>(r), maxOutput_ - std::min(maxOutput_, into.size()));
        into.append(buf, keep);
        if (keep < static_cast<size_t>(r)) {
          res.truncated = true;
          res.cutAt = maxOutput_;
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(p.fd[0]);
        p.fd[0] = -1;
      }
    };
    drain(oi, out, res.out, cmd.onOutput ? &cmd.onOutput : nullptr);
    drain(ei, err, res.err, nullptr);
  }
  in.Close();
  int wstatus = 0;
  while (true) {
    // Once the child is killed the wait blocks; otherwise it polls, so the context can still end
    // the wait.
    pid_t w = ::waitpid(pid, &wstatus, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      // Output closed but the child lives on (it handed its pipes to a daemon child):
      // wait while the context allows.
      if (!killed && ctx.Done()) {
        kill();
        res.cancelled = true;
        continue;
      }
      ::usleep(2000);
    }
  }
  if (WIFEXITED(wstatus)) {
    res.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    res.status = -1;
    res.signal = WTERMSIG(wstatus);
  }
  // The sink's exception is rethrown only after the child is reaped, so no zombie is left.
  if (sinkFailed) std::rethrow_exception(sinkFailed);
  return res;
}

Result FakeRunner::Run(const Ctx& ctx, const Cmd& cmd) {
  CtxHandler h;
  {
    std::lock_guard lk(mu_);
    calls_.push_back(cmd);
    // Rules are searched newest first, so a later rule for the same prefix overrides an earlier
    // one; an empty prefix matches every call.
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      const auto& prefix = it->first;
      if (prefix.size() <= cmd.argv.size() && std::equal(prefix.begin(), prefix.end(), cmd.argv.begin())) {
        h = it->second;
        break;
      }
    }
  }
  // The handler runs outside the lock; a call that no rule matches gets a value-initialised
  // Result.
  Result res = h ? h(ctx, cmd) : Result{};
  // With an output sink, the canned output goes to the sink and is removed from the result, as
  // RealRunner leaves sink output out of res.out.
  if (cmd.onOutput && !res.out.empty()) {
    cmd.onOutput(res.out);
    res.out.clear();
  }
  return res;
}

void FakeRunner::On(std::vector<std::string> prefix, Result r) {
  // The Result is captured by value, so every matching call gets the same copy.
  On(std::move(prefix), Handler([r](const Cmd&) { return r; }));
}

void FakeRunner::On(std::vector<std::string> prefix, Handler h) {
  OnCtx(std::move(prefix), [h = std::move(h)](const Ctx&, const Cmd& cmd) { return h(cmd); });
}

void FakeRunner::OnCtx(std::vector<std::string> prefix, CtxHandler h) {
  std::lock_guard lk(mu_);
  rules_.emplace_back(std::move(prefix), std::move(h));
}

std::vector<Cmd> FakeRunner::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::CallLines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> lines;
  for (const auto& c : calls_) {
    std::string l;
    for (const auto& a : c.argv) {
      if (!l.empty()) l += ' ';
      l += a;
    }
    lines.push_back(l);
  }
  return lines;
}

void FakeRunner::Clear() {
  std::lock_guard lk(mu_);
  calls_.clear();
}

}  // namespace brx::exec
