// The hash the domain set files names under, and a name's suffix hashes gathered in the one
// pass that reads the name from the left (as a DNS question holds it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brx::dnsset {

namespace hashing {

// A polynomial hash, sum of byte * kBase^(distance from the end): the hash of every suffix
// falls out of one pass from the left (the prefix sums at the label starts and one power
// each), and one from the right gives the same values without knowing the labels first.
inline constexpr uint64_t kBase = 0x9e3779b97f4a7c15ULL | 1;

inline constexpr std::array<uint64_t, 256> kPowers = [] {
  std::array<uint64_t, 256> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * kBase;
  return p;
}();

inline uint64_t Power(size_t k) {
  if (k < kPowers.size()) return kPowers[k];
  uint64_t p = kPowers.back();
  for (size_t i = kPowers.size() - 1; i < k; ++i) p *= kBase;
  return p;
}

// The polynomial state mixed with the length into the bits the table uses: the bucket comes
// from the low half, and a plain polynomial's low bits depend on few of its bytes.
inline uint64_t Finish(uint64_t state, size_t len) {
  uint64_t h = state ^ (len * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

inline uint64_t Hash(std::string_view s) {
  uint64_t state = 0;
  for (char c : s) state = state * kBase + static_cast<unsigned char>(c);
  return Finish(state, s.size());
}

}  // namespace hashing

// A canonical name (lower case, labels joined by single dots, no dot at either end) as it is
// written out from the left, with what its suffix hashes need: Label before the first byte
// of every label (the joining dot already written), Byte for each byte, dots included.
class SuffixHashes {
 public:
  // A DNS name of 255 bytes on the wire has at most 127 labels.
  static constexpr size_t kMaxLabels = 128;

  void Clear() {
    labels_ = 0;
    len_ = 0;
    state_ = 0;
    plain_ = true;
  }
  // False once the labels outnumber kMaxLabels: the hashes are then not to be used.
  void Label() {
    if (labels_ < kMaxLabels) {
      start_[labels_] = static_cast<uint16_t>(len_);
      prefix_[labels_] = state_;
    } else {
      plain_ = false;
    }
    ++labels_;
  }
  void Byte(unsigned char c) {
    state_ = state_ * hashing::kBase + c;
    ++len_;
  }
  // Set when a byte makes the text other than the canonical name its labels spell (a dot or
  // white space inside a label, say): then the hashes are not to be used either.
  void NotPlain() { plain_ = false; }

  bool Usable() const { return plain_ && labels_ > 0 && len_ > 0 && len_ <= 255; }
  size_t Labels() const { return labels_; }
  size_t Length() const { return len_; }
  // Where label k (0: the leftmost) begins, and the hash of the suffix from there on.
  size_t Start(size_t k) const { return start_[k]; }
  uint64_t Suffix(size_t k) const {
    const size_t n = len_ - start_[k];
    return hashing::Finish(state_ - prefix_[k] * hashing::kPowers[n], n);
  }

 private:
  size_t labels_ = 0, len_ = 0;
  uint64_t state_ = 0;
  bool plain_ = true;
  std::array<uint16_t, kMaxLabels> start_{};
  std::array<uint64_t, kMaxLabels> prefix_{};
};

}  // namespace brx::dnsset
