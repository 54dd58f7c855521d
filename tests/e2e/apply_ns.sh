#!/bin/sh
# Runs the real `brx apply` inside its own mount and network namespace. Started by
# apply_ns_test as: unshare -m -n --propagation private sh apply_ns.sh BRX TMPDIR
# Everything it writes lands in TMPDIR, in tmpfs/overlay mounts, or in the namespace.
set -eu
BRX=$1
T=$2
fail() { echo "FAIL: $*"; exit 1; }

. "$(dirname "$0")/ns_sandbox.sh"

DB="$T/intent.db"
DATA="$T/data"
"$BRX" seed-demo --db "$DB" > "$T/seed.out" || fail "seed-demo: $(cat "$T/seed.out")"
"$BRX" apply --db "$DB" --data "$DATA" > "$T/apply1.out" 2> "$T/apply1.err" || fail "apply: $(cat "$T/apply1.err")"
cat "$T/apply1.out"
grep -q '^applied: version=1 snapshot=1 confirmed=' "$T/apply1.out" || fail "no result line"

nft list ruleset > "$T/ruleset1.txt"
grep -q 'table inet filter' "$T/ruleset1.txt" || fail "ruleset not loaded"
grep -q 'table ip nat' "$T/ruleset1.txt" || fail "nat table not loaded"
ip -4 -o addr show dev lan0 | grep -q 'inet 10.10.0.1/24' || fail "LAN address not set: $(ip -4 -o addr show dev lan0)"
[ "$(ip -4 -o addr show dev wan0 | grep -c inet)" -ge 2 ] || fail "WAN addresses not set: $(ip -4 -o addr show dev wan0)"
ip route show default | grep -q 'dev wan0' || fail "no default route via wan0"
[ -s "$DATA/ruleset.nft" ] || fail "live ruleset file missing"

# A second pass leaves the addresses as they are. It runs on top of the first apply's
# unconfirmed change, so its snapshot waits for that confirmation too.
"$BRX" reconcile --db "$DB" --data "$DATA" > "$T/reconcile.out" 2>&1 || fail "reconcile: $(cat "$T/reconcile.out")"
grep -Eq '^reconciled: version=1 snapshot=2 confirmed=false nftgen=[0-9]+$' "$T/reconcile.out" || fail "reconcile line: $(cat "$T/reconcile.out")"
grep -q 'addressing: added' "$T/reconcile.out" && fail "reconcile re-added addresses"

# A rejected ruleset: nothing changes and no snapshot is written.
before=$(sqlite3 "$DB" 'SELECT COUNT(*) FROM config_snapshot')
nft list ruleset > "$T/ruleset2.txt"
sqlite3 "$DB" "UPDATE lan_iface SET address='10.20.0.1' WHERE id=1"
touch "$T/break-check"
if "$BRX" apply --db "$DB" --data "$DATA" > "$T/apply2.out" 2> "$T/apply2.err"; then fail "apply passed a rejected ruleset"; fi
grep -q '^apply: nft validate failed (nothing applied): exit status 1: Error: syntax error' "$T/apply2.err" || fail "error line: $(cat "$T/apply2.err")"
after=$(sqlite3 "$DB" 'SELECT COUNT(*) FROM config_snapshot')
[ "$before" = "$after" ] || fail "snapshot written by a rejected apply ($before -> $after)"
nft list ruleset > "$T/ruleset3.txt"
cmp -s "$T/ruleset2.txt" "$T/ruleset3.txt" || fail "ruleset changed by a rejected apply"
ip -4 -o addr show dev lan0 | grep -q 'inet 10.10.0.1/24' || fail "LAN address changed by a rejected apply"
echo "PASS"
