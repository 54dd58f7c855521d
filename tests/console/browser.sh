#!/bin/sh
# The console in a real browser against a real `brx serve`. Everything runs in namespaces:
# the browser in a private network namespace, brx in its own mount and network namespace
# inside that one, joined by a veth pair on a private /30, so this machine sees no device,
# address or file outside the temporary directory.
#   browser.sh BRX WEB_DIR          (77 = skipped: chromium, node or playwright-core missing; a
#                                    failure instead when BRX_TESTS_REQUIRE_ALL is set)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
NET=10.199.88

# --- brx's namespaces ----------------------------------------------------------------------
if [ "${1:-}" = "--server" ]; then
  BRX=$2
  T=$3
  # Tell the browser's side we are in our own namespace, so the pair's far end lands here.
  echo up > "$T/up"
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  # The box reads its WAN link from sysfs: this namespace's own devices, with the WAN's far end
  # up so the link is, until a step takes it down.
  mount -t sysfs sysfs /sys
  ip link set wanp up
  ip link set wan0 up
  # No resolver in here: names of outside services fail at once instead of after time-outs.
  rm -f /etc/resolv.conf
  echo 'nameserver 127.0.0.1' > /etc/resolv.conf
  # AdGuard Home is not installed here: its folder, and a stand-in for its control API below.
  mkdir -p /var/lib/brx/agh
  read -r _ < "$T/go"
  ip addr add "$NET.2/30" dev srv0
  ip link set srv0 up
  DB="$T/intent.db"
  "$BRX" seed-demo --db "$DB" > "$T/seed.out" 2>&1 || { cat "$T/seed.out" >&2; exit 1; }
  "$BRX" set-password --db "$DB" --user admin < "$T/password" > /dev/null
  # A second account whose policy asks for a code: TOTP on, with a known secret.
  "$BRX" set-password --db "$DB" --user ops < "$T/password" > /dev/null
  sqlite3 "$DB" "UPDATE admin_user SET totp_secret='$(cat "$T/totp")', totp_enabled=1 WHERE username='ops'"
  # A read-only account, to see the console without its changing controls.
  "$BRX" set-password --db "$DB" --user viewer < "$T/password" > /dev/null
  sqlite3 "$DB" "UPDATE admin_user SET role='readonly' WHERE username='viewer'"
  # A peer paired long ago that never completed a handshake: the other box lost the last frame.
  sqlite3 "$DB" "INSERT INTO vpn_peer(name,public_key,endpoint_host,endpoint_port,remote_subnets,keepalive,acl_enabled,enabled,paired_utc) VALUES('lost-box','$(printf '%032d' 0 | base64)','192.0.2.50',51820,'10.99.0.0/24',25,0,1,'2026-01-01T00:00:00Z')"
  python3 "$HERE/agh_stub.py" 3000 &
  STUB=$!
  echo "$STUB" > "$T/stub.pid"
  trap 'kill -TERM $SERVE 2> /dev/null; wait $SERVE; kill $STUB 2> /dev/null; wait $STUB' EXIT
  trap 'exit 0' TERM INT
  # The browser test stops the daemon (its pid is in serve.pid) to see the console without
  # it, then asks for it back by writing a line to the resume fifo.
  while :; do
    "$BRX" serve --db "$DB" --data "$T/data" 2>> "$T/serve.log" &
    SERVE=$!
    echo "$SERVE" > "$T/serve.pid"
    wait $SERVE || true
    [ -e "$T/stopped-on-purpose" ] || exit 0
    rm -f "$T/stopped-on-purpose"
    read -r _ < "$T/resume"
  done
fi

# --- the browser's network namespace -------------------------------------------------------
if [ "${1:-}" = "--client" ]; then
  BRX=$2
  WEB=$3
  T=$4
  ip link set lo up
  unshare -m -n --propagation private sh "$0" --server "$BRX" "$T" &
  PID=$!
  trap 'kill -TERM $PID 2> /dev/null || true; wait $PID 2> /dev/null || true' EXIT
  read -r _ < "$T/up"
  ip link add cli0 type veth peer name srv0 netns "$PID"
  # No IPv6 on the pair: its link-local address would settle a moment after the link comes up,
  # and chromium aborts a page load in flight on any address change (ERR_NETWORK_CHANGED).
  sysctl -qw net.ipv6.conf.cli0.disable_ipv6=1
  ip addr add "$NET.1/30" dev cli0
  ip link set cli0 up
  # The test feed list comes from a host on the box's network, as an operator's would: the
  # box refuses to fetch feeds from its own addresses.
  mkdir -p "$T/feeds"
  printf 'blocked-e2e.test\nallowed-e2e.test\n' > "$T/feeds/e2e.txt"
  python3 -m http.server 8099 --bind "$NET.1" --directory "$T/feeds" > "$T/feeds.log" 2>&1 &
  FEEDS=$!
  trap 'kill -TERM $PID 2> /dev/null || true; wait $PID 2> /dev/null || true; kill $FEEDS 2> /dev/null || true' EXIT
  echo go > "$T/go"
  PORT=
  deadline=$(( $(date +%s) + 120 ))
  while [ -z "$PORT" ]; do
    kill -0 "$PID" 2> /dev/null || { cat "$T/serve.log" "$T/seed.out" 2> /dev/null >&2; echo "FAIL: brx serve ended early" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { cat "$T/serve.log" >&2; echo "FAIL: no management listener within 120 s" >&2; exit 1; }
    PORT=$(sed -n 's/.*API (lan) listening on :\([0-9]*\) (TLS).*/\1/p' "$T/serve.log" 2> /dev/null | tail -n 1)
    [ -n "$PORT" ] || sleep 0.2
  done
  URL="https://$NET.2:$PORT/"
  until curl -ks -o /dev/null --max-time 2 "$URL"; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "FAIL: $URL does not answer" >&2; exit 1; }
    sleep 0.2
  done
  until curl -s -o /dev/null --max-time 2 "http://$NET.1:8099/e2e.txt"; do
    [ "$(date +%s)" -lt "$deadline" ] || { cat "$T/feeds.log" >&2; echo "FAIL: the test feed server does not answer" >&2; exit 1; }
    sleep 0.2
  done
  curl -ks "$URL" | grep -q 'firewall console' || {
    echo "FAIL: this brx has no console inside; build web/dist first: (cd web && npm ci && npm run build), then rebuild brx" >&2
    exit 1
  }
  SERVER_PID="$PID" WEB_DIR="$WEB" SHOTS="${SHOTS:-$T/shots}" node "$HERE/browser.mjs" "$URL" "$T"
  exit $?
fi

# --- on the host ---------------------------------------------------------------------------
BRX=$1
WEB=$(cd "$2" && pwd)
. "$HERE/../support/skip.sh"
command -v node > /dev/null || skip "node is not installed"
[ -x /usr/bin/chromium ] || skip "chromium is not installed (apt-get install chromium)"
[ -d "$WEB/node_modules/playwright-core" ] || skip "web/node_modules has no playwright-core (cd web && npm ci)"
for p in unshare nsenter ip curl sqlite3 oathtool dig python3; do command -v "$p" > /dev/null || skip "$p is missing"; done
[ "$(id -u)" = 0 ] || skip "needs root (namespaces)"
case $BRX in /*) ;; *) BRX="$(pwd)/$BRX" ;; esac

T=$(mktemp -d /tmp/brx-console.XXXXXX)
trap 'rm -rf "$T"' EXIT
umask 077
openssl rand -hex 12 > "$T/password"
echo JBSWY3DPEHPK3PXP > "$T/totp"
mkfifo "$T/go" "$T/up" "$T/resume"
set +e
unshare -n sh "$0" --client "$BRX" "$WEB" "$T"
rc=$?
[ $rc -eq 0 ] || cat "$T/serve.log" 2> /dev/null | tail -n 30 >&2
exit $rc
