/*
 * Keeps a SHA-256 digest of each step's last applied input, keyed by step name. Unchanged compares
 * that digest with a fresh digest of the new input, and its longer form also needs the file to
 * still hold its text. Done records a digest and Forget drops it.
 */
#include "apply/applied_steps.h"

#include <openssl/evp.h>

#include "common/error.h"
#include "common/fsutil.h"

namespace brx::apply {

namespace {

// A digest rather than the text: an input can be megabytes (a large rule set).
std::string Digest(std::string_view input) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest throws. Unchanged catches this and answers false, and Done catches it and
  // forgets the step, so the next pass runs that step.
  if (EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr) != 1) throw Error("sha256 failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

bool FileHolds(const std::string& path, std::string_view text) {
  try {
    const auto cur = fs::ReadFile(path);
    // A missing file gives no value, so it never holds the text, not even an empty one.
    return cur && *cur == text;
  } catch (const std::exception&) {
    return false;
  }
}

bool AppliedSteps::Unchanged(std::string_view step, std::string_view input) const {
  auto it = digests_.find(step);
  if (it == digests_.end()) return false;
  try {
    return it->second == Digest(input);
  } catch (const std::exception&) {
    return false;
  }
}

bool AppliedSteps::Unchanged(std::string_view step, std::string_view input, const std::string& path,
                             std::string_view text) const {
  return Unchanged(step, input) && FileHolds(path, text);
}

void AppliedSteps::Done(std::string_view step, std::string_view input) {
  try {
    digests_.insert_or_assign(std::string(step), Digest(input));
  } catch (const std::exception&) {
    Forget(step);
  }
}

void AppliedSteps::Forget(std::string_view step) {
  if (auto it = digests_.find(step); it != digests_.end()) digests_.erase(it);
}

}  // namespace brx::apply
