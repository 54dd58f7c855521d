# Every dependency is a Debian package installed by scripts/bootstrap.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# A module library: brx_module(name SOURCES... DEPS...). Headers sit beside the sources and
# are included as "module/header.h".
function(brx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(brx_${name} STATIC ${M_SOURCES})
  target_include_directories(brx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brx_${name} PUBLIC ${M_DEPS})
  target_compile_options(brx_${name} PRIVATE ${BRX_FUZZ_COVERAGE})
  # A module compiles as a few unity files: the JSON, fmt and Beast headers and their
  # template instances are parsed and optimised once per batch instead of once per source.
  set_target_properties(brx_${name} PROPERTIES UNITY_BUILD ${BRX_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# What every test program compiles with; the shared precompiled header needs the same.
function(brx_test_flags target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE brx_common GTest::gmock GTest::gtest_main Threads::Threads)
  # -pthread on all of them (some get it from a dependency anyway): clang refuses a header
  # precompiled without it in a compile with it. A header g++ cannot use costs time, not
  # correctness: it warns and reads the text.
  target_compile_options(${target} PRIVATE ${BRX_TEST_CODE_OPTIONS} -pthread $<$<CXX_COMPILER_ID:GNU>:-Wno-error=invalid-pch>)
  target_compile_definitions(${target} PRIVATE
    BRX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRX_BINARY="$<TARGET_FILE:brx>")
endfunction()

# One precompiled header of GoogleTest, JSON, fmt and the standard headers, built once and
# reused by every test program: a test program is one source, so a header precompiled per
# program would cost what it saves. A test compiles about a third faster with it.
function(brx_test_pch)
  if(TARGET brx_test_pch)
    return()
  endif()
  add_library(brx_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  brx_test_flags(brx_test_pch)
  target_precompile_headers(brx_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <chrono> <filesystem> <functional> <map> <memory> <optional> <set> <string> <string_view>
    <thread> <vector>)
endfunction()

# A test executable registered with CTest: brx_test(name SOURCES... DEPS... [COST n]
# [TIMEOUT s]). COST orders the tests: ctest starts the costly ones first, so a long test
# that mostly waits runs beside the others instead of after them. TIMEOUT (300 s unless
# given) is how long one of its tests may run.
function(brx_test name)
  cmake_parse_arguments(T "" "COST;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  brx_test_flags(${name})
  target_link_libraries(${name} PRIVATE ${T_DEPS})
  if(BRX_PCH)
    brx_test_pch()
    target_precompile_headers(${name} REUSE_FROM brx_test_pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_COST})
endfunction()

# One test executable per *_test.cpp file of a tests/<module> folder, linked with DEPS:
# brx_module_tests(DEPS brx_x ...). A test that drives the built program sets
# NEEDS_BINARY so the program is built first; a folder of long tests gives them a COST
# and, when they may run past 300 s, a TIMEOUT.
function(brx_module_tests)
  cmake_parse_arguments(T "NEEDS_BINARY" "COST;TIMEOUT" "DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    brx_test(${folder}_${n} SOURCES ${t} DEPS ${T_DEPS} COST "${T_COST}" TIMEOUT "${T_TIMEOUT}")
    if(T_NEEDS_BINARY)
      add_dependencies(${folder}_${n} brx)
    endif()
  endforeach()
endfunction()
