#include "workers/feedindex.h"

#include <algorithm>
#include <charconv>

#include "common/json.h"
#include "common/strings.h"

namespace brx::workers {

namespace {


}  // namespace

std::string normDomainKey(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return {};
  if (auto cut = s.find_last_of(" \t"); cut != std::string_view::npos) s.remove_prefix(cut + 1);
  if (s.substr(0, 2) == "||") s.remove_prefix(2);
  if (!s.empty() && s.back() == '^') s.remove_suffix(1);
  s = TrimSpace(s);
  return ToLowerASCII(s);
}

uint64_t hkey(std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

FeedEntry entryFor(std::string_view rule, int64_t feed) {
  return FeedEntry{hkey(normDomainKey(rule)), static_cast<uint32_t>(feed)};
}

void FeedIndex::SetEntries(std::vector<FeedEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const FeedEntry& a, const FeedEntry& b) { return a.h < b.h; });
  auto next = std::make_shared<const List>(std::move(entries));
  std::shared_ptr<const List> old;
  {
    std::unique_lock lk(mu_);
    old = std::exchange(idx_, std::move(next));
  }
  // The old list (millions of entries) is freed here, outside the lock, unless a lookup
  // still holds it.
}

std::shared_ptr<const FeedIndex::List> FeedIndex::current() const {
  std::shared_lock lk(mu_);
  return idx_;
}

std::optional<int64_t> FeedIndex::Feed(std::string_view text) const {
  const std::string key = normDomainKey(text);
  if (key.empty()) return std::nullopt;
  const uint64_t h = hkey(key);
  const auto list = current();
  auto it = std::lower_bound(list->begin(), list->end(), h, [](const FeedEntry& e, uint64_t v) { return e.h < v; });
  if (it == list->end() || it->h != h) return std::nullopt;
  return static_cast<int64_t>(it->feed);
}

size_t FeedIndex::Size() const { return current()->size(); }

void FeedHits::Record(std::string_view text) {
  if (!idx_) return;
  const auto feed = idx_->Feed(text);
  if (!feed) return;
  std::lock_guard lk(mu_);
  ++n_[*feed];
}

std::map<int64_t, uint64_t> FeedHits::Snapshot() const {
  std::lock_guard lk(mu_);
  return n_;
}

void FeedHits::Load(std::map<int64_t, uint64_t> counts) {
  std::lock_guard lk(mu_);
  n_ = std::move(counts);
}

std::string MarshalFeedHits(const std::map<int64_t, uint64_t>& counts) {
  // Members in the byte order of their names, the way the saved form has always read.
  std::map<std::string, uint64_t> byName;
  for (const auto& [feed, n] : counts) byName[std::to_string(feed)] = n;
  Json j = Json::object();
  for (const auto& [name, n] : byName) j[name] = n;
  return MarshalJSON(j);
}

std::map<int64_t, uint64_t> ParseFeedHits(std::string_view json) {
  std::map<int64_t, uint64_t> out;
  Json j;
  try {
    j = ParseJSON(json);
  } catch (const std::exception&) {
    return out;
  }
  if (!j.is_object()) return out;
  for (const auto& [name, v] : j.items()) {
    int64_t feed = 0;
    const char* end = name.data() + name.size();
    auto [p, ec] = std::from_chars(name.data(), end, feed);
    if (ec != std::errc() || p != end || !v.is_number_unsigned()) continue;
    out[feed] = v.get<uint64_t>();
  }
  return out;
}

}  // namespace brx::workers
