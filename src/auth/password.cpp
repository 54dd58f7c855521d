/*
 * Hashes and checks passwords with Argon2id in the '$'-separated text form, and limits how many
 * derivations run at once. HashPassword draws a salt, derives a key and formats the text.
 * VerifyPassword splits the stored text, parses each parameter with Field, derives again with the
 * stored salt and key length, and compares the result in constant time. Every derivation goes
 * through Derive, including the one in DummyPasswordCheck, so all of them wait on the one
 * process-wide semaphore that ConcurrentChecks sizes.
 */
#include "auth/password.h"

#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <optional>
#include <algorithm>
#include <semaphore>
#include <vector>

#include <fmt/format.h>

#include "auth/cpus.h"
#include "auth/random.h"
#include "common/encoding.h"
#include "common/error.h"

namespace brx::auth {
namespace {

// Each derivation holds 64 MiB; a burst of logins must not push a small box into the OOM
// killer, so only a few run at once and the rest queue.
std::counting_semaphore<> g_derivations(ConcurrentChecks());

// Holds one semaphore slot for its scope, so the slot comes back even when the code inside throws;
// copying is deleted so a slot is released only once.
struct SemaphoreHold {
  SemaphoreHold() { g_derivations.acquire(); }
  ~SemaphoreHold() { g_derivations.release(); }
  SemaphoreHold(const SemaphoreHold&) = delete;
  SemaphoreHold& operator=(const SemaphoreHold&) = delete;
};

// Argon2id version 0x13 whatever the stored text says; false on any library refusal.
bool Derive(std::string_view password, std::string_view salt, uint32_t t, uint32_t m, uint32_t p,
            std::string& key) {
  SemaphoreHold hold;
  int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                       key.data(), key.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  return rc == ARGON2_OK;
}

// Keeps every piece between separators, empty ones included: "$argon2id$x" gives "", "argon2id"
// and "x", and text with no separator comes back as its only piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// "name=<unsigned decimal>" within limit.
template <class T>
std::optional<T> Field(std::string_view part, std::string_view name) {
  // At least one character must follow "name=": for name "m", the text "m=" is refused and
  // "m=65536" yields 65536.
  if (part.size() <= name.size() + 1 || part.substr(0, name.size()) != name || part[name.size()] != '=')
    return std::nullopt;
  part.remove_prefix(name.size() + 1);
  T v{};
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // Trailing text, a sign, or a value too large for T all fail: "p=300" read as uint8_t is out of
  // range and yields nothing.
  if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
  return v;
}

}  // namespace

int ConcurrentChecks() {
  // Computed once, on the first call: 8 usable CPUs give 2, 16 give 4, and 1 gives 0, which is
  // raised to 2.
  static const int n = std::clamp(UsableCPUs() / 4, 2, 4);
  return n;
}

std::optional<std::string_view> PasswordRuleBroken(std::string_view password) {
  if (password.size() < kMinPasswordBytes || password.size() > kMaxPasswordBytes) return kPasswordRule;
  return std::nullopt;
}

std::string HashPassword(std::string_view password) { return HashPassword(password, defaultArgon); }

std::string HashPassword(std::string_view password, const ArgonParams& a) {
  std::string salt = RandomBytes(a.salt_len);
  std::string key(a.key_len, '\0');
  if (!Derive(password, salt, a.passes, a.memory_kib, a.lanes, key))
    throw Error("hash password: argon2 refused the parameters");
  std::string out = fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, a.memory_kib,
                                a.passes, a.lanes, Base64Encode(salt, Padding::kWithout),
                                Base64Encode(key, Padding::kWithout));
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto fields = Split(stored, '$');
  // The leading '$' makes fields[0] empty; fields[2], the version, is never read.
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id") return false;
  auto params = Split(fields[3], ',');
  if (params.size() != 3) return false;
  auto m = Field<uint32_t>(params[0], "m");
  auto t = Field<uint32_t>(params[1], "t");
  auto p = Field<uint8_t>(params[2], "p");
  // Memory is capped before any derivation, so a stored row cannot demand more than
  // kMaxArgonMemoryKiB.
  if (!m || !t || !p || *m > kMaxArgonMemoryKiB) return false;
  auto salt = Base64Decode(fields[4], Padding::kWithout);
  auto want = Base64Decode(fields[5], Padding::kWithout);
  if (!salt || !want || want->empty()) return false;
  // The derived key takes the stored key's length, so the two always match in size for the
  // comparison.
  std::string got(want->size(), '\0');
  if (!Derive(password, *salt, *t, *m, *p, got)) return false;
  bool ok = ConstantTimeEqual(got, *want);
  OPENSSL_cleanse(got.data(), got.size());
  return ok;
}

void DummyPasswordCheck(std::string_view password) {
  static const std::string salt(defaultArgon.salt_len, 's');
  std::string key(defaultArgon.key_len, '\0');
  Derive(password, salt, defaultArgon.passes, defaultArgon.memory_kib, defaultArgon.lanes, key);
}

}  // namespace brx::auth
