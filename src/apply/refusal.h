// The one failure of a pass that lies in the intent itself: nft ran its check on the
// rendered ruleset and refused it. Every other failure (a file that cannot be written, no
// descriptors left, a program that could not start) is a plain brx::Error, whatever its
// text says.
#pragma once

#include "common/error.h"

namespace brx::apply {

class RulesetRefused : public Error {
 public:
  using Error::Error;
};

}  // namespace brx::apply
