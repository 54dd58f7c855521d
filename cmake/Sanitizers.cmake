# The sanitizer build (BRX_SANITIZE) and the fuzz build (BRX_FUZZ) are one tree: every library,
# test and fuzz target is compiled with ASan and UBSan, so a fuzz target never runs library
# code without them, and the unit tests run from the same objects. A fuzz build also records
# coverage in every library and fuzz target (BRX_FUZZ_COVERAGE, fuzzer-no-link), not in the
# test programs, where no fuzzer reads it and it costs a sixth of their compile; only the
# fuzz targets link libFuzzer itself (brx_fuzz in fuzz/CMakeLists.txt).
if(BRX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BRX_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  set(BRX_SANITIZE ON)
endif()

set(BRX_TEST_CODE_OPTIONS "")
if(BRX_SANITIZE)
  # The vptr check probes memory through a pipe, so it misfires in tests that exhaust file
  # descriptors on purpose; ASan still catches the use-after-free it would point at.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # -O1 keeps the sanitized code under test and the fuzzers quick; a Debug build would compile
  # at -O0. A test program's own code is the exception (BRX_TEST_CODE_OPTIONS): it only calls
  # into the libraries, and at -O0 its compile takes about half as long.
  # Line tables are all a sanitizer report needs, and far cheaper to build than full -g.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    add_compile_options(-O1)
    set(BRX_TEST_CODE_OPTIONS -O0)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      add_compile_options(-gline-tables-only)
    else()
      add_compile_options(-g1)
    endif()
  endif()
endif()

set(BRX_FUZZ_COVERAGE "")
if(BRX_FUZZ)
  set(BRX_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()
