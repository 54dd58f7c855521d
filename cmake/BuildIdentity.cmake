# Writes OUT, a C++ source defining brx::cmd::BuiltIdentity(): the commit SOURCE_DIR is
# checked out at (its first 12 hex digits) and whether tracked files differ from it. Outside
# a git checkout (a source tarball) or without git, the commit is "unknown".
# Run as: cmake -DSOURCE_DIR=<tree> -DOUT=<file.cpp> [-DGIT=<git>] -P BuildIdentity.cmake
set(commit "unknown")
set(modified "false")
if(NOT GIT)
  find_program(GIT git)
endif()
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=12 --verify HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
    # Files git does not track (a build tree, the console's build) do not make a tree modified.
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
      set(modified "true")
    endif()
  endif()
endif()
set(src "// Generated from the source tree's git state at build time; do not edit.\n#include \"cmd/brx/build_identity.h\"\n\nnamespace brx::cmd {\n\nBuildIdentity BuiltIdentity() { return BuildIdentity{\"${commit}\", ${modified}}; }\n\n}  // namespace brx::cmd\n")
# Rewritten only when the identity changed, so a build at the same commit compiles nothing.
file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
