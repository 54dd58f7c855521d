#!/bin/sh
# Runs one brx command line inside the end-to-end tests' sandbox, so that a command the
# program should refuse changes nothing outside TMPDIR even when it runs after all.
# Started by cli_test as:
#   unshare -m -n --propagation private sh cli_ns.sh TMPDIR BRX ARGS...
set -eu
T=$1
shift
. "$(dirname "$0")/../e2e/ns_sandbox.sh"
exec "$@"
