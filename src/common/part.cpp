/*
 * Wraps a long-running function as a Service whose start runs it on a new thread and whose stop
 * joins that thread.
 */
#include "common/part.h"

#include <fmt/format.h>

#include <memory>
#include <thread>

namespace brx {

Service TaskService(std::string name, std::string tag, std::function<void(const Ctx&, const LogFn&)> run,
                    std::function<void()> kick, std::function<bool()> when) {
  // The thread sits in a shared slot so the separately copied start and stop closures reach the
  // same jthread.
  auto thread = std::make_shared<std::jthread>();
  Service s;
  s.name = name;
  s.tag = std::move(tag);
  s.start = [thread, run = std::move(run), name](const Ctx& ctx, const LogFn& log) {
    *thread = std::jthread([run, name, ctx, log] {
      try {
        run(ctx, log);
      } catch (const std::exception& e) {
        log(fmt::format("{}: {}", name, e.what()));
      }
    });
  };
  s.stop = [thread] {
    if (thread->joinable()) thread->join();
  };
  s.kick = std::move(kick);
  s.when = std::move(when);
  return s;
}

}  // namespace brx
