#!/bin/sh
# Sets up a private mount and network namespace, then becomes the real `brx serve` (same
# process, so the test can signal it). Started by serve_ns_test as:
#   unshare -m -n --propagation private sh serve_ns.sh BRX TMPDIR [break-check]
# Everything it writes lands in TMPDIR, in tmpfs/overlay mounts, or in the namespace.
set -eu
BRX=$1
T=$2
MODE=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$MODE" = "break-check" ] && touch "$T/break-check"
. "$(dirname "$0")/ns_sandbox.sh"

DB="$T/intent.db"
"$BRX" seed-demo --db "$DB" > "$T/seed.out" 2>&1 || fail "seed-demo: $(cat "$T/seed.out")"
exec "$BRX" serve --db "$DB" --data "$T/data" 2> "$T/serve.err"
