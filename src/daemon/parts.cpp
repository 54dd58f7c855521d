/*
 * Keeps the daemon's parts as an ordered list of entries, each a service or a loop, checked for a
 * name, a start or pass and a unique name as they are added. Start checks every name handed out by
 * KickFn, chains a stop source of its own to the caller's context and starts each allowed entry in
 * order, marking it live. Stop cancels that source, then stops the entries that ran in reverse.
 * mu_ guards the started, stopped and live flags and the kick names, since Kick may come from
 * other threads.
 */
#include "daemon/parts.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/displaytext.h"

namespace brx::daemon {

// A set loop decides the entry's name, kickability and condition; otherwise the service does.
struct Parts::Entry {
  Service svc;
  std::optional<LoopSpec> loop;  // set for a loop part
  std::unique_ptr<Loop> running;
  bool ran = false;   // start was called (stop is owed)
  bool live = false;  // kicks reach it; guarded by Parts::mu_

  const std::string& name() const { return loop ? loop->name : svc.name; }
  bool kickable() const { return loop ? loop->kickable : static_cast<bool>(svc.kick); }
  const std::function<bool()>& when() const { return loop ? loop->when : svc.when; }
};

Parts::Parts(LogFn log) : log_(log ? std::move(log) : DiscardLog()) {}

Parts::~Parts() { Stop(); }

// Linear search returning the first match; Add's duplicate check makes that the only one.
Parts::Entry* Parts::find(std::string_view name) {
  for (auto& e : entries_)
    if (e->name() == name) return e.get();
  return nullptr;
}

void Parts::Add(Service s) {
  if (s.name.empty() || !s.start) throw Error("parts: a service needs a name and a start");
  if (find(s.name)) throw Error("parts: " + Quote(s.name) + " registered twice");
  auto e = std::make_unique<Entry>();
  e->svc = std::move(s);
  entries_.push_back(std::move(e));
}

void Parts::Add(LoopSpec l) {
  if (l.name.empty() || !l.pass) throw Error("parts: a loop needs a name and a pass");
  if (l.period <= std::chrono::milliseconds::zero())
    throw Error("parts: loop " + Quote(l.name) + " needs a positive period");
  if (find(l.name)) throw Error("parts: " + Quote(l.name) + " registered twice");
  auto e = std::make_unique<Entry>();
  e->loop = std::move(l);
  entries_.push_back(std::move(e));
}

LogFn Parts::Tagged(const std::string& tag) const { return tag.empty() ? log_ : brx::Tagged(log_, tag); }

std::vector<std::string> Parts::Names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e->name());
  return out;
}

// The name is recorded so Start can refuse a kick that would never land; the returned function
// captures this, so it must not be called after the list is destroyed.
std::function<void()> Parts::KickFn(std::string name) {
  {
    std::lock_guard lk(mu_);
    kickNames_.insert(name);
  }
  return [this, name = std::move(name)] { Kick(name); };
}

// False before Start, after Stop, for a part its condition skipped and for one whose start threw,
// since none of these is live.
bool Parts::Kick(std::string_view name) {
  std::lock_guard lk(mu_);
  Entry* e = find(name);
  if (!e || !e->live || !e->kickable()) return false;
  // Both kicks only set a flag and notify, so holding mu_ here blocks nobody for long.
  if (e->running)
    e->running->Kick();
  else
    e->svc.kick();
  return true;
}

void Parts::startOne(Entry& e, const Ctx& ctx) {
  if (e.loop) {
    const LoopSpec& l = *e.loop;
    LogFn log = Tagged(l.tag);
    Loop::Options o;
    o.period = l.period;
    o.firstDelay = l.firstDelay;
    o.timing = l.timing;
    o.name = l.name;
    o.log = log;
    o.atStop = l.atStop;
    e.running = std::make_unique<Loop>(ctx, std::move(o), [pass = l.pass, log](const Ctx& c) { pass(c, log); });
    return;
  }
  e.svc.start(ctx, Tagged(e.svc.tag));
}

void Parts::Start(const Ctx& ctx) {
  {
    std::lock_guard lk(mu_);
    if (started_ || stopped_) throw Error("parts: started twice");
    for (const auto& n : kickNames_) {
      const Entry* e = find(n);
      if (!e || !e->kickable()) throw Error("parts: no kickable part named " + Quote(n));
    }
    started_ = true;
  }
  // Cancelling ctx now cancels the list's own source, while Stop can cancel it without ctx.
  chain_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.Stop(), std::function<void()>([this] { stop_.request_stop(); }));
  Ctx own(stop_.get_token());
  if (auto dl = ctx.Deadline()) own = own.WithDeadline(*dl);

  // A cancellation during start-up still runs every start (each returns at once on a
  // cancelled context), so the stop sequence, with its last saves and lines, runs whole.
  try {
    for (auto& e : entries_) {
      // A skipped part stays not ran and not live, so Stop never calls its stop and kicks miss it.
      if (const auto& when = e->when(); when && !when()) continue;
      // Set before the start, so a start that throws still has its stop called by Stop.
      e->ran = true;
      try {
        startOne(*e, own);
      } catch (const StartAborted&) {
        throw;
      } catch (const std::exception& ex) {
        log_(fmt::format("{} error: {}", e->name(), ex.what()));
        continue;
      }
      std::lock_guard lk(mu_);
      e->live = true;
    }
  } catch (...) {
    // Anything else a start lets out is a fault: nothing may keep running behind it.
    Stop();
    throw;
  }
}

void Parts::Stop() {
  {
    std::lock_guard lk(mu_);
    // A Stop before Start only marks the list stopped, so a later Start throws.
    if (stopped_ || !started_) {
      stopped_ = true;
      return;
    }
    stopped_ = true;
  }
  stop_.request_stop();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Entry& e = **it;
    {
      std::lock_guard lk(mu_);
      // Cleared before the stop, so a kick arriving meanwhile no longer reaches a stopping part.
      e.live = false;
    }
    if (!e.ran) continue;
    try {
      if (e.running)
        e.running->Stop();
      else if (e.svc.stop)
        e.svc.stop();
    } catch (const std::exception& ex) {
      log_(fmt::format("{} stop error: {}", e.name(), ex.what()));
    }
  }
  // Dropping the callback detaches the list from ctx, so a later cancellation of ctx no longer
  // reaches stop_.
  chain_.reset();
}

}  // namespace brx::daemon
