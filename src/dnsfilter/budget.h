// The room for forwards waiting on the upstream, shared fairly. Forwards that are never
// answered pile up for their whole time limit, so whoever sends them would soon hold the
// whole room: at the bound, a newcomer takes the place of the oldest forward of the client
// that holds the most, and within that client of the zone that holds the most. Whoever
// waits for answers that do not come loses its own oldest forwards, while names that are
// answered keep flowing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brx::dnsfilter {

class ForwardBudget {
 public:
  // A forward that can be told to give up its room: it answers SERVFAIL soon after, on its
  // own thread. Called without any lock of the budget held.
  class Sheddable {
   public:
    virtual ~Sheddable() = default;
    virtual void Shed() = 0;
  };

  // Room held by one forward, given back when it goes (or when the budget sheds it).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept;
    Lease& operator=(Lease&& o) noexcept;
    ~Lease();

   private:
    friend class ForwardBudget;
    struct Entry;
    Lease(ForwardBudget* b, Entry* e) : budget_(b), entry_(e) {}
    void Release();
    ForwardBudget* budget_ = nullptr;
    Entry* entry_ = nullptr;
  };

  explicit ForwardBudget(size_t limit = 1) : limit_(limit ? limit : 1) {}
  ForwardBudget(const ForwardBudget&) = delete;
  ForwardBudget& operator=(const ForwardBudget&) = delete;

  void SetLimit(size_t limit);
  size_t Limit() const { return limit_; }
  size_t Held() const;

  // Room for one forward of client (any key of its address) for a name under zone; who is
  // told to give up room should a later newcomer need it. Always admits: when the room is
  // full someone else's (or the same group's) oldest forward is shed, and shed() says so.
  Lease Admit(std::string_view client, std::string_view zone, std::weak_ptr<Sheddable> who, bool* shed = nullptr);

  // True when client's forwards under zone hold at least n of the room.
  bool Holds(std::string_view client, std::string_view zone, size_t n) const;

 private:
  struct Zone;
  struct Client;
  // Groups ordered by what they hold, the largest last.
  template <class G>
  using ByHeld = std::set<std::pair<size_t, G*>>;

  struct Zone {
    Client* client = nullptr;
    std::string name;
    size_t held = 0;
    std::list<Lease::Entry*> oldest_first;
  };
  struct Client {
    std::string key;
    size_t held = 0;
    std::unordered_map<std::string, std::unique_ptr<Zone>> zones;
    ByHeld<Zone> by_held;
  };

  void Remove(Lease::Entry* e);
  Lease::Entry* Victim() const;
  template <class G>
  static void Reorder(ByHeld<G>& order, G* g, size_t before);

  mutable std::mutex mu_;
  size_t limit_;
  size_t held_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Client>> clients_;
  ByHeld<Client> by_held_;
};

}  // namespace brx::dnsfilter
