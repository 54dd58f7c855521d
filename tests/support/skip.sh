# Skipping a shell-driven test that cannot run here, as tests/support/skip.h does for the
# C++ tests: exit 77 (CTest's skip) for a missing prerequisite (root, namespaces, a program
# or package scripts/bootstrap installs), but a failure when BRX_TESTS_REQUIRE_ALL is set
# (CI sets it), so a runner without them cannot pass green. Sourced: . tests/support/skip.sh
skip() {
  if [ -n "${BRX_TESTS_REQUIRE_ALL:-}" ] && [ "$BRX_TESTS_REQUIRE_ALL" != 0 ]; then
    echo "FAIL: missing, and BRX_TESTS_REQUIRE_ALL asks for it: $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}
