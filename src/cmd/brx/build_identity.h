// The identity of this build of the program, made by cmake/BuildIdentity.cmake at every
// build into the program's own sources only: a new commit recompiles one file and relinks
// the program, never the libraries or the tests.
#pragma once

#include "common/version.h"

namespace brx::cmd {

BuildIdentity BuiltIdentity();

}  // namespace brx::cmd
