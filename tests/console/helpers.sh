#!/bin/sh
# The console's pure helpers under node's own test runner; skipped (77) without node, a
# failure then when BRX_TESTS_REQUIRE_ALL is set.
#   helpers.sh WEB_DIR
. "${0%/*}/../support/skip.sh"
command -v node > /dev/null || skip "node is not installed"
cd "$1" && exec node --test test/
