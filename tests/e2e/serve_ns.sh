#!/bin/sh
# Sets up a private mount and network namespace, then becomes the real `brx serve` (same
# process, so the test can signal it). Started by serve_ns_test as:
#   unshare -m -n --propagation private sh serve_ns.sh BRX TMPDIR [break-check] [hold-netns]
# break-check: `nft -c` fails in this run. hold-netns: a sleeping process keeps the network
# namespace after brx has ended (its pid in TMPDIR/netns-holder.pid), for a look at the
# ruleset it left. A database already in TMPDIR is served as it is (a second start).
# Everything it writes lands in TMPDIR, in tmpfs/overlay mounts, or in the namespace.
set -eu
BRX=$1
T=$2
shift 2
has() {
  case " $MODES " in *" $1 "*) return 0 ;; esac
  return 1
}
MODES="$*"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -f "$T/break-check"
if has break-check; then touch "$T/break-check"; fi
. "$(dirname "$0")/ns_sandbox.sh"
if has hold-netns; then
  sleep infinity &
  echo $! > "$T/netns-holder.pid"
fi

DB="$T/intent.db"
if [ ! -e "$DB" ]; then
  "$BRX" seed-demo --db "$DB" > "$T/seed.out" 2>&1 || fail "seed-demo: $(cat "$T/seed.out")"
fi
exec "$BRX" serve --db "$DB" --data "$T/data" 2> "$T/serve.err"
