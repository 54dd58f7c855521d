/*
 * Keeps the ledger of open connections under one mutex. Admit registers a connection and, at the
 * total cap, picks victims from the head of ranked_. Attach links the connection object,
 * SetWaiting and Spare move it into and out of the sets the cap may close from, and Release
 * removes it and wakes WaitEmpty. Every change to an address's count or waiting set goes through
 * rerank, so ranked_ stays keyed on current values. Victims are only marked here; the caller
 * evicts them after the lock is released.
 */
#include "mgmt/admission.h"

namespace brx::mgmt {

void Admission::stopWaiting(uint64_t id, Slot& slot) {
  if (slot.wait == Wait::None) return;
  // The key is built from the slot's current wait and since, so this must run before either
  // changes; a key built afterwards would miss the set entry.
  rerank(*slot.addr, [&] { slot.addr->waiting.erase(slot.key(id)); });
  slot.wait = Wait::None;
  --waitingCount_;
}

uint64_t Admission::Admit(const std::string& addr, std::vector<std::shared_ptr<ConnBase>>& victims,
                          std::vector<uint64_t>& heldVictims) {
  std::lock_guard lk(mu_);
  if (closing_) return 0;
  if (auto it = addrs_.find(addr); it != addrs_.end() && it->second.count >= maxPerAddress_) return 0;
  // Picked connections stay in total_ until released, so they are subtracted here; otherwise each
  // Admit at the cap would pick one more victim. Example: cap 10, total 10, evicting 1 gives 9, so
  // nothing new is picked.
  while (total_ - evicting_ >= maxConns_) {
    // No connection at the cap is closable, so nothing can make room and the newcomer is refused.
    if (ranked_.empty()) return 0;
    // The first RankKey belongs to the address with the most connections, and element 2 of its
    // WaitKey is the id of that address's first to go.
    const uint64_t victim = std::get<2>(ranked_.begin()->second);
    auto& slot = conns_.at(victim);
    // Leaving the waiting set also moves its address in ranked_, so the next turn of the loop
    // picks a different connection.
    stopWaiting(victim, slot);
    slot.evicting = true;
    ++evicting_;
    // One already on its way out releases its slot by itself.
    if (slot.held) heldVictims.push_back(victim);
    else if (auto c = slot.conn.lock()) victims.push_back(std::move(c));
  }
  const uint64_t id = ++nextID_;
  Addr& a = addrs_[addr];
  Slot& slot = conns_[id];
  slot.addr = &a;
  slot.since = Clock::now();
  rerank(a, [&] {
    ++a.count;
    a.waiting.insert(slot.key(id));
  });
  ++waitingCount_;
  // Once total_ reaches kBurstConns the flag stays set until Release brings total_ down to
  // kCalmConns.
  if (++total_ >= kBurstConns) inBurst_ = true;
  return id;
}

bool Admission::Attach(uint64_t id, std::weak_ptr<ConnBase> c) {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  if (auto it = conns_.find(id); it != conns_.end()) {
    it->second.conn = std::move(c);
    it->second.held = false;
  }
  // Also true for an id that is no longer registered.
  return true;
}

void Admission::SetWaiting(uint64_t id, Wait w, std::optional<Clock::time_point> since) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  // A slot being evicted is out of the waiting sets and stays out, so it cannot be picked twice.
  if (it == conns_.end() || it->second.evicting) return;
  auto& slot = it->second;
  // A silent connection that begins to speak keeps its place among the heard ones.
  const bool restart = w == Wait::Silent || slot.wait == Wait::None;
  stopWaiting(id, slot);
  if (restart) slot.since = since.value_or(Clock::now());
  if (w == Wait::None) return;
  slot.wait = w;
  rerank(*slot.addr, [&] { slot.addr->waiting.insert(slot.key(id)); });
  ++waitingCount_;
}

void Admission::Spare(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.evicting) return;
  it->second.evicting = false;
  --evicting_;
}

void Admission::Release(const std::string& addr, uint64_t id) {
  std::unique_lock lk(mu_);
  auto c = conns_.find(id);
  if (c == conns_.end()) return;
  auto& slot = c->second;
  Addr& a = *slot.addr;
  stopWaiting(id, slot);
  if (slot.evicting) --evicting_;
  rerank(a, [&] { --a.count; });
  // The entry is erased only at count zero, which keeps slot.addr valid for every remaining slot
  // of this address.
  if (a.count == 0) addrs_.erase(addr);
  conns_.erase(c);
  --total_;
  cv_.notify_all();
  const bool burstOver = inBurst_ && total_ <= kCalmConns;
  if (burstOver) inBurst_ = false;
  // The callback runs after unlocking, so it may call back into this ledger without deadlocking on
  // mu_.
  lk.unlock();
  if (burstOver && onBurstEnd_) onBurstEnd_();
}

std::chrono::milliseconds Admission::FirstByteTimeout(std::chrono::milliseconds normal, std::chrono::milliseconds crowded) const {
  std::lock_guard lk(mu_);
  // Integer form of total/max < 3/4. With max 100, total 74 gives 296 < 300, so normal; total 75
  // gives 300, so crowded.
  if (total_ * 4 < maxConns_ * 3) return normal;
  return std::min(normal, crowded);
}

bool Admission::Close(std::vector<std::shared_ptr<ConnBase>>& live) {
  std::lock_guard lk(mu_);
  if (closing_) return false;
  closing_ = true;
  for (auto& [id, slot] : conns_)
    if (auto c = slot.conn.lock()) live.push_back(std::move(c));
  return true;
}

void Admission::WaitEmpty(std::chrono::milliseconds grace) {
  std::unique_lock lk(mu_);
  // Returns after grace even if connections remain.
  cv_.wait_for(lk, grace, [&] { return total_ == 0; });
}

std::size_t Admission::Total() const {
  std::lock_guard lk(mu_);
  return total_;
}

std::size_t Admission::Waiting() const {
  std::lock_guard lk(mu_);
  return waitingCount_;
}

}  // namespace brx::mgmt
