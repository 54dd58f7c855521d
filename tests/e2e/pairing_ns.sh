#!/bin/sh
# One box of the two-box pairing test: a private mount and network namespace, a database of
# its own, then the real `brx serve` (same process, so the test can signal it). Started by
# pairing_ns_test as:
#   unshare -m -n --propagation private sh pairing_ns.sh BRX TMPDIR SQL
# SQL adjusts the demo database to this box (its WAN and LAN addresses). The box's wan0 is
# made by the test, as one end of a veth pair whose other end is the other box's wan0: the
# script says "$T/sandbox-ready" and waits for "$T/link-ready" before it starts the daemon.
set -eu
BRX=$1
T=$2
SQL=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

. "$(dirname "$0")/ns_sandbox.sh"
ip link del wan0

DB="$T/intent.db"
"$BRX" seed-demo --db "$DB" > "$T/seed.out" 2>&1 || fail "seed-demo: $(cat "$T/seed.out")"
sqlite3 "$DB" "$SQL" || fail "adjusting the database"
echo "pairing-e2e-password" | "$BRX" set-password --db "$DB" --user admin > "$T/passwd.out" 2>&1 ||
  fail "set-password: $(cat "$T/passwd.out")"

touch "$T/sandbox-ready"
i=0
until [ -e "$T/link-ready" ]; do
  i=$((i + 1))
  [ $i -lt 1200 ] || fail "no link to the other box after 120 s"
  sleep 0.1
done
ip link show wan0 > /dev/null || fail "wan0 missing"
exec "$BRX" serve --db "$DB" --data "$T/data" 2> "$T/serve.err"
