// Password hashes in the text form "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>"
// (salt and key in unpadded standard base64), as the argon2 reference tool writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brx::auth {

struct ArgonParams {
  uint32_t memory_kib = 65536;
  uint32_t passes = 2;
  uint8_t lanes = 4;
  uint32_t key_len = 32;
  uint32_t salt_len = 16;
};
inline constexpr ArgonParams defaultArgon{};

// Stored hashes naming more memory than this are refused rather than derived: a row with a
// huge m would otherwise let one login exhaust the box's RAM.
inline constexpr uint32_t kMaxArgonMemoryKiB = 1024 * 1024;

// The one rule for a new password, whichever way an account gets it: its length in bytes.
inline constexpr std::size_t kMinPasswordBytes = 8;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::string_view kPasswordRule = "Password must be 8 to 1024 bytes";

// The rule's text when the password breaks it, nothing when it may be set.
std::optional<std::string_view> PasswordRuleBroken(std::string_view password);

// A fresh hash with a random salt; throws brx::Error only when the random source fails.
std::string HashPassword(std::string_view password);
std::string HashPassword(std::string_view password, const ArgonParams& params);

// True when the password derives the stored key with the parameters the stored text names
// (the version field is not checked). Every malformed text is simply false.
bool VerifyPassword(std::string_view password, std::string_view stored);

// How many derivations run at once, process-wide: a quarter of the CPUs the process may use
// (UsableCPUs, counted once), 2 to 4. Each holds its memory (64 MiB by default) and four
// lanes of CPU; the rest wait their turn.
int ConcurrentChecks();

// Spends one derivation with the default parameters and discards it, so a login for an
// unknown user takes as long as one with a wrong password.
void DummyPasswordCheck(std::string_view password);

}  // namespace brx::auth
