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
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# A module library: brx_module(name SOURCES... DEPS...). Headers sit beside the sources and
# are included as "module/header.h".
function(brx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(brx_${name} STATIC ${M_SOURCES})
  target_include_directories(brx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brx_${name} PUBLIC ${M_DEPS})
  target_compile_options(brx_${name} PRIVATE ${BRX_FUZZ_COVERAGE})
endfunction()

# A test executable registered with CTest: brx_test(name SOURCES... DEPS...).
function(brx_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${BRX_TEST_CODE_OPTIONS})
  target_compile_definitions(${name} PRIVATE
    BRX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRX_BINARY="$<TARGET_FILE:brx>")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# One test executable per *_test.cpp file of a tests/<module> folder, linked with DEPS:
# brx_module_tests(DEPS brx_x ...). A test that drives the built program sets
# NEEDS_BINARY so the program is built first.
function(brx_module_tests)
  cmake_parse_arguments(T "NEEDS_BINARY" "" "DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    brx_test(${folder}_${n} SOURCES ${t} DEPS ${T_DEPS})
    if(T_NEEDS_BINARY)
      add_dependencies(${folder}_${n} brx)
    endif()
  endforeach()
endfunction()
