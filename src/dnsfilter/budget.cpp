/*
 * Keeps the forward budget's counts in a two-level tree, client then zone. Each zone's leases are
 * kept in arrival order, and each level is also kept in a set sorted by count. Admit adds one
 * entry under the lock. When held_ has reached the limit, it first removes the victim: the oldest
 * lease of the largest zone of the largest client. Release calls Remove only while the entry is
 * still held, so a lease that was shed is not counted off twice.
 */
#include "dnsfilter/budget.h"

#include <utility>

namespace brx::dnsfilter {

// pos lets Remove unlink the entry from its zone's list in constant time. held turns false once
// Remove has run, so a later Release only frees the entry.
struct ForwardBudget::Lease::Entry {
  Zone* zone = nullptr;
  std::list<Entry*>::iterator pos;
  std::weak_ptr<Sheddable> who;
  bool held = true;
};

ForwardBudget::Lease::Lease(Lease&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), entry_(std::exchange(o.entry_, nullptr)) {}

ForwardBudget::Lease& ForwardBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    budget_ = std::exchange(o.budget_, nullptr);
    entry_ = std::exchange(o.entry_, nullptr);
  }
  return *this;
}

ForwardBudget::Lease::~Lease() { Release(); }

void ForwardBudget::Lease::Release() {
  if (!entry_) return;
  std::weak_ptr<Sheddable> gone;  // let go of after the lock
  {
    std::lock_guard lock(budget_->mu_);
    if (entry_->held) budget_->Remove(entry_);
    gone = std::move(entry_->who);
    delete entry_;
  }
  entry_ = nullptr;
}

void ForwardBudget::SetLimit(size_t limit) {
  std::lock_guard lock(mu_);
  // A limit of 0 becomes 1. At the bound, held_ is then at least 1, so Victim always finds a
  // client in the set.
  limit_ = limit ? limit : 1;
}

size_t ForwardBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// The set key includes the count, so the old pair is erased by its previous count. A group holding
// 0 stays out of the set. Example: a zone going from 2 to 3 has {2,z} erased and {3,z} inserted.
template <class G>
void ForwardBudget::Reorder(ByHeld<G>& order, G* g, size_t before) {
  if (before) order.erase({before, g});
  if (g->held) order.insert({g->held, g});
}

ForwardBudget::Lease ForwardBudget::Admit(std::string_view client, std::string_view zone,
                                          std::weak_ptr<Sheddable> who, bool* shed) {
  std::shared_ptr<Sheddable> victim;
  bool removed = false;
  auto* e = new Lease::Entry;
  e->who = std::move(who);
  {
    std::lock_guard lock(mu_);
    // At the bound, the victim is removed under the lock, but its Shed runs only after the lock is
    // released, as Sheddable requires.
    if (held_ >= limit_) {
      Lease::Entry* v = Victim();
      victim = v->who.lock();
      Remove(v);
      removed = true;
    }
    auto& c = clients_[std::string(client)];
    if (!c) {
      c = std::make_unique<Client>();
      c->key = std::string(client);
    }
    auto& z = c->zones[std::string(zone)];
    if (!z) {
      z = std::make_unique<Zone>();
      z->client = c.get();
      z->name = std::string(zone);
    }
    e->zone = z.get();
    e->pos = z->oldest_first.insert(z->oldest_first.end(), e);
    ++z->held;
    Reorder(c->by_held, z.get(), z->held - 1);
    ++c->held;
    Reorder(by_held_, c.get(), c->held - 1);
    ++held_;
  }
  if (shed) *shed = removed;
  if (victim) victim->Shed();
  return Lease(this, e);
}

bool ForwardBudget::Holds(std::string_view client, std::string_view zone, size_t n) const {
  std::lock_guard lock(mu_);
  const auto c = clients_.find(std::string(client));
  if (c == clients_.end()) return false;
  const auto z = c->second->zones.find(std::string(zone));
  return z != c->second->zones.end() && z->second->held >= n;
}

// Picks the largest client, breaking ties by pointer order in the set, then that client's largest
// zone, then the front of that zone's list, which is its earliest lease still held.
ForwardBudget::Lease::Entry* ForwardBudget::Victim() const {
  const Client* c = by_held_.rbegin()->second;
  const Zone* z = c->by_held.rbegin()->second;
  return z->oldest_first.front();
}

void ForwardBudget::Remove(Lease::Entry* e) {
  e->held = false;
  Zone* z = e->zone;
  Client* c = z->client;
  z->oldest_first.erase(e->pos);
  --z->held;
  Reorder(c->by_held, z, z->held + 1);
  --c->held;
  Reorder(by_held_, c, c->held + 1);
  --held_;
  // Empty zones and clients are erased at once, so the maps hold only groups that hold something.
  // Erasing the zone frees z.
  if (z->held == 0) c->zones.erase(z->name);
  if (c->held == 0) clients_.erase(c->key);
}

}  // namespace brx::dnsfilter
