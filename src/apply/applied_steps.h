// What each activation step of a pass last brought the box in line with, in this process.
// A pass skips a step whose input is the one it last applied and whose file still holds
// it: re-writing an identical file and restarting its service, or re-adding addresses
// already there, changes nothing. A full pass (reconcile, revert, rollback) runs every step
// anyway, since the live box may have drifted from what this process last did.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brx::apply {

class AppliedSteps {
 public:
  // True when step last applied this input and every file given still holds its text.
  bool Unchanged(std::string_view step, std::string_view input) const;
  bool Unchanged(std::string_view step, std::string_view input, const std::string& path, std::string_view text) const;
  // The step brought the box in line with input.
  void Done(std::string_view step, std::string_view input);
  // The step failed or was left half-done: the next pass runs it whatever its input.
  void Forget(std::string_view step);

 private:
  std::map<std::string, std::string, std::less<>> digests_;  // step -> digest of its input
};

// Whether the file at path holds exactly text (a missing or unreadable file does not).
bool FileHolds(const std::string& path, std::string_view text);

}  // namespace brx::apply
