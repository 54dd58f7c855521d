#!/bin/sh
# Drives the operations and backup endpoints of a real `brx serve` over HTTPS inside a
# private mount and network namespace, with command-line applies beside it, and checks the
# live ruleset after each step.
# Started by ops_ns_test as: unshare -m -n --propagation private sh ops_ns.sh BRX TMPDIR
# Everything it writes lands in TMPDIR, in tmpfs/overlay mounts, or in the namespace.
set -eu
BRX=$1
T=$2
PID=
fail() {
  echo "FAIL: $*"
  [ -n "$PID" ] && kill "$PID" 2>/dev/null
  [ -f "$T/serve.err" ] && tail -n 40 "$T/serve.err"
  exit 1
}
step() { echo "== $*"; }

. "$(dirname "$0")/ns_sandbox.sh"

DATA="$T/data"
PW=ops-pass-1234
HASH=$(printf '%s' "$PW" | argon2 brxtestsalt0001 -id -t 2 -m 10 -p 4 -e)
JAR="$T/cookies"

# Waits for a condition, a quarter second between tries, up to $1 seconds.
until_true() {
  limit=$1
  shift
  n=0
  while ! "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    [ "$n" -ge $((limit * 4)) ] && return 1
    sleep 0.25
  done
}

api() { # METHOD PATH [BODY]: the body to stdout, the status to $T/status
  curl -sk -o "$T/reply" -w '%{http_code}' -b "$JAR" -c "$JAR" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "https://127.0.0.1:443$2" > "$T/status" || echo 000 > "$T/status"
  cat "$T/reply"
}
expect() { # STATUS METHOD PATH [BODY]
  want=$1
  shift
  out=$(api "$@")
  got=$(cat "$T/status")
  [ "$got" = "$want" ] || fail "$1 $2: status $got, want $want: $out"
  printf '%s' "$out"
}
healthy() { [ "$(curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:443/api/health)" = 200 ]; }
not_pending() { api GET /api/pending-confirm | jq -e '.pending == false'; }
ruleset() { nft list ruleset; }
sql() { sqlite3 -cmd ".timeout 5000" "$@"; }

serve() { # DB
  "$BRX" serve --db "$1" --data "$DATA" 2>> "$T/serve.err" &
  PID=$!
  until_true 120 healthy || fail "API did not answer"
}
stop() {
  kill -TERM "$PID"
  wait "$PID" || true
  PID=
}
add_admin() { # DB
  sql "$1" "INSERT INTO admin_user (username,pw_hash,role,created_utc) VALUES ('ops','$HASH','admin','2026-01-01T00:00:00Z')"
}
login() {
  rm -f "$JAR"
  expect 200 POST /api/login "{\"username\":\"ops\",\"password\":\"$PW\"}" > /dev/null
}
add_forward() { # DB WAN_PORT
  sql "$1" "INSERT INTO port_forward (wan_ip_id,proto,wan_port,lan_host,lan_port,note) VALUES (1,'tcp','$2','10.10.0.50','22','e2e')"
}

DB="$T/intent.db"
"$BRX" seed-demo --db "$DB" > "$T/seed.out" 2>&1 || fail "seed-demo: $(cat "$T/seed.out")"
add_admin "$DB"
serve "$DB"
login
expect 200 PUT /api/system '{"commit_confirm_minutes":1}' > /dev/null
ruleset > "$T/r0.nft"
grep -q 'table inet filter' "$T/r0.nft" || fail "no ruleset after start"

step "a risky apply waits for its confirmation"
add_forward "$DB" 40022
out=$(expect 200 POST /api/apply)
echo "$out" | jq -e '.confirmed == false' > /dev/null || fail "apply did not arm commit-confirm: $out"
snap=$(echo "$out" | jq .snapshot)
expect 200 GET /api/pending-confirm | jq -e ".pending == true and .snapshot == $snap" > /dev/null || fail "not pending"
ruleset | grep -q 'dport 40022' || fail "the forward is not live"
expect 200 POST /api/confirm | jq -e '.confirmed == true' > /dev/null || fail "confirm"
expect 200 GET /api/pending-confirm | jq -e '.pending == false' > /dev/null || fail "still pending after confirm"
ruleset > "$T/r1.nft"

step "an unconfirmed apply is reverted when its window runs out"
add_forward "$DB" 40023
expect 200 POST /api/apply | jq -e '.confirmed == false' > /dev/null || fail "second apply did not arm"
ruleset | grep -q 'dport 40023' || fail "the second forward is not live"
until_true 180 not_pending || fail "no revert within three minutes"
until_true 30 sh -c "nft list ruleset | cmp -s - '$T/r1.nft'" || {
  ruleset | diff "$T/r1.nft" - | head -20
  fail "ruleset after the revert differs from the confirmed one"
}
[ "$(sql "$DB" "SELECT COUNT(*) FROM port_forward WHERE wan_port='40023'")" = 0 ] || fail "the reverted forward is still stored"
[ "$(sql "$DB" "SELECT COUNT(*) FROM port_forward WHERE wan_port='40022'")" = 1 ] || fail "the confirmed forward is gone"

step "a command-line apply confirms what the API left pending: the daemon does not revert it"
add_forward "$DB" 40025
expect 200 POST /api/apply | jq -e '.confirmed == false' > /dev/null || fail "apply did not arm"
"$BRX" apply --db "$DB" --data "$DATA" --reason "dns change" > "$T/cli1.out" 2>&1 || fail "cli apply: $(cat "$T/cli1.out")"
grep -q 'confirmed=true' "$T/cli1.out" || fail "the cli apply did not confirm: $(cat "$T/cli1.out")"
expect 200 GET /api/pending-confirm | jq -e '.pending == false' > /dev/null || fail "still pending after the cli confirmed"
until_true 60 grep -q 'was settled by another process; its window ends without a revert' "$T/serve.err" ||
  fail "the daemon kept the window the cli settled"

step "a risky command-line apply is pending for the API and reverted by the daemon"
add_forward "$DB" 40026
"$BRX" apply --db "$DB" --data "$DATA" --reason "manual-apply" > "$T/cli2.out" 2>&1 || fail "cli apply: $(cat "$T/cli2.out")"
grep -q 'confirmed=false' "$T/cli2.out" || fail "the risky cli apply did not arm: $(cat "$T/cli2.out")"
expect 200 GET /api/pending-confirm |
  jq -e '.pending == true and .reason == "manual-apply" and (.expires_utc | test("Z$"))' > /dev/null ||
  fail "the cli's pending change is not shown: $(cat "$T/reply")"
until_true 60 grep -q 'written by another process awaits confirmation; armed for' "$T/serve.err" ||
  fail "the daemon did not take up the cli's window"
ruleset | grep -q 'dport 40026' || fail "the cli's forward is not live"
until_true 180 not_pending || fail "no revert of the cli's change within three minutes"
until_true 30 sh -c "! nft list ruleset | grep -q 'dport 40026'" || fail "the cli's forward is still live after the revert"
[ "$(sql "$DB" "SELECT COUNT(*) FROM port_forward WHERE wan_port='40026'")" = 0 ] || fail "the reverted forward is still stored"
ruleset | grep -q 'dport 40025' || fail "the forward the cli confirmed was reverted"
expect 200 GET /api/pending-confirm | jq -e '.last_revert.reason == "manual-apply"' > /dev/null ||
  fail "no last revert shown: $(cat "$T/reply")"

step "rollback to the snapshot taken at start"
first=$(expect 200 GET /api/snapshots | jq '[.[] | select(.label == "reconcile-on-start")] | min_by(.id) | .id')
[ -n "$first" ] && [ "$first" != null ] || fail "no start-up snapshot"
expect 200 POST "/api/rollback/$first" | jq -e ".restored_from == $first" > /dev/null || fail "rollback"
expect 200 POST /api/confirm > /dev/null
[ "$(sql "$DB" "SELECT COUNT(*) FROM port_forward WHERE note='e2e'")" = 0 ] || fail "rollback kept the new forwards"
ruleset | cmp -s - "$T/r0.nft" || {
  ruleset | diff "$T/r0.nft" - | head -20
  fail "ruleset after the rollback differs from the start-up one"
}

step "backup, factory-fresh box, restore"
add_forward "$DB" 40024
expect 200 POST /api/apply > /dev/null
expect 200 POST /api/confirm > /dev/null
expect 200 GET /api/backup/export > "$T/backup.json"
ruleset > "$T/rb.nft"
stop

FRESH="$T/fresh.db"
serve "$FRESH"
add_admin "$FRESH"
login
ruleset | grep -q 'dport 40024' && fail "the fresh box already runs the forward"
expect 200 POST /api/backup/import "@$T/backup.json" | jq -e '.imported == true' > /dev/null || fail "import"
# The restored forwards arm commit-confirm like any risky change.
expect 200 GET /api/pending-confirm | jq -e '.pending == true' > /dev/null || fail "a risky import did not arm"
expect 200 POST /api/confirm > /dev/null
expect 200 GET /api/backup/export > "$T/backup2.json"
# The accounts are merged by name (a fresh box's own keep their id and time), the fresh box
# keeps its own WireGuard key pair; the rest is the same.
norm='.intent | del(.admin_users) | del(.vpn_identity.private_key, .vpn_identity.public_key)'
jq -S "$norm" "$T/backup.json" > "$T/intent1.json"
jq -S "$norm" "$T/backup2.json" > "$T/intent2.json"
cmp -s "$T/intent1.json" "$T/intent2.json" || {
  diff "$T/intent1.json" "$T/intent2.json" | head -20
  fail "restored intent differs"
}
users='[.intent.admin_users[] | {username, pw_hash, role}] | sort_by(.username)'
[ "$(jq -S "$users" "$T/backup.json")" = "$(jq -S "$users" "$T/backup2.json")" ] || fail "restored accounts differ"
ruleset | cmp -s - "$T/rb.nft" || {
  ruleset | diff "$T/rb.nft" - | head -20
  fail "ruleset after the restore differs from the backed-up box's"
}

step "a tampered backup is refused and nothing is written"
snaps=$(sql "$FRESH" "SELECT COUNT(*) FROM config_snapshot")
audits=$(sql "$FRESH" "SELECT COUNT(*) FROM audit_log WHERE action='backup.import'")
jq -c '.intent.port_forwards[0].lan_host = "10.10.0.50 } ; flush ruleset ; {" | .intent.port_forwards[0].wan_port = "22"' \
  "$T/backup.json" > "$T/tampered.json"
out=$(expect 400 POST /api/backup/import "@$T/tampered.json")
echo "$out" | grep -q 'bad backup file' || fail "refusal text: $out"
expect 200 GET /api/backup/export | jq -S "$norm" > "$T/intent3.json"
cmp -s "$T/intent2.json" "$T/intent3.json" || fail "a refused backup changed the intent"
[ "$(sql "$FRESH" "SELECT COUNT(*) FROM config_snapshot")" = "$snaps" ] || fail "a refused backup was applied"
[ "$(sql "$FRESH" "SELECT COUNT(*) FROM audit_log WHERE action='backup.import'")" = "$audits" ] || fail "a refused backup was audited as imported"
ruleset | cmp -s - "$T/rb.nft" || fail "a refused backup changed the ruleset"
stop
echo "PASS"
