#!/bin/sh
# The console's pure helpers under node's own test runner; skipped (77) without node.
#   helpers.sh WEB_DIR
command -v node > /dev/null || { echo "SKIP: node is not installed"; exit 77; }
cd "$1" && exec node --test test/
