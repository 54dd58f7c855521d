#!/bin/sh
# API throughput and latency: `brx serve` on a demo database inside a private mount and
# network namespace, driven over loopback by wrk against an authenticated GET /api/me, once
# over plain HTTP and once over TLS; then the latency of a fresh request (new connection,
# new handshake) while 300 idle connections are held open.
#
#   sudo bench/api/run.sh [path/to/brx]     (default: build-release/brx, else build/brx)
#
# Goals: >= 10000 requests/s, p99 < 10 ms, a fresh request < 50 ms with 300 idle connections.
# Environment: BENCH_SECONDS (10), BENCH_CONNS (48), BENCH_THREADS (2), BENCH_IDLE (300).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SECONDS_=${BENCH_SECONDS:-10}
CONNS=${BENCH_CONNS:-48}  # under the server's 64 connections per address
THREADS=${BENCH_THREADS:-2}
IDLE=${BENCH_IDLE:-300}
PASSWORD=bench-password-1

die() { echo "bench: $*" >&2; exit 1; }

# --- inside the namespaces -----------------------------------------------------------------
if [ "${1:-}" = "--inner" ]; then
  BRX=$2
  T=$3
  MODE=$4  # plain | tls
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  . "$HERE/serve.sh"
  serve_demo
  # The cookie is Secure, so curl keeps it only over https; read it from the header instead.
  TOKEN=$(curl -ks -D - -o /dev/null -H 'Content-Type: application/json' \
    --data "{\"username\":\"admin\",\"password\":\"$PASSWORD\"}" "$BASE/api/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: brx_session=\([^;]*\).*/\1/p' | tr -d '\r')
  [ -n "$TOKEN" ] || die "login failed"
  COOKIE="Cookie: brx_session=$TOKEN"
  [ "$(curl -ks -o /dev/null -w '%{http_code}' -H "$COOKIE" "$BASE/api/me")" = 200 ] || die "GET /api/me refused the session"

  echo "== $MODE ($BASE/api/me, $THREADS threads, $CONNS connections, ${SECONDS_}s)"
  wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_}s" --latency -H "$COOKIE" "$BASE/api/me" > "$T/wrk.out"
  RPS=$(awk '/^Requests\/sec:/ {print $2}' "$T/wrk.out")
  P99=$(awk '$1 == "99%" {print $2}' "$T/wrk.out")
  ERRS=$(awk '/Non-2xx|Socket errors/' "$T/wrk.out")
  echo "requests/s $RPS   p99 $P99 ${ERRS:+  ($ERRS)}"

  # 300 idle connections (TLS ones with their handshake done), then fresh requests.
  python3 "$HERE/idle_conns.py" "$SCHEME" 127.0.0.1 "$PORT" "$IDLE" > "$T/idle.out" 2>&1 &
  HOLDER=$!
  until grep -q '^holding' "$T/idle.out" 2> /dev/null; do
    kill -0 "$HOLDER" 2> /dev/null || { cat "$T/idle.out" >&2; die "idle connection holder failed"; }
    sleep 0.1
  done
  WORST=0
  for i in 1 2 3 4 5; do
    t=$(curl -ks -o /dev/null -w '%{time_total}' --max-time 10 -H "$COOKIE" "$BASE/api/me")
    WORST=$(echo "$t $WORST" | awk '{print ($1 > $2) ? $1 : $2}')
  done
  STILL=$(sed -n 's/^holding \([0-9]*\).*/\1/p' "$T/idle.out")
  kill "$HOLDER" 2> /dev/null || true
  echo "fresh request with $STILL idle connections held: worst of 5 $(echo "$WORST" | awk '{printf "%.1f ms", $1 * 1000}')"
  exit 0
fi

# --- on the host -------------------------------------------------------------------------
[ "$(id -u)" = 0 ] || die "needs root (unshare)"
BRX=${1:-}
if [ -z "$BRX" ]; then
  for b in "$ROOT/build-release/brx" "$ROOT/build/brx"; do [ -x "$b" ] && BRX=$b && break; done
fi
[ -n "$BRX" ] && [ -x "$BRX" ] || die "no brx program (build it, or name it as the first argument)"
for p in unshare wrk curl python3; do command -v "$p" > /dev/null || die "$p is missing"; done
for MODE in plain tls; do
  T=$(mktemp -d /tmp/brx-bench-api.XXXXXX)
  unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T" "$MODE" || echo "bench: $MODE round failed"
  rm -rf "$T"
done
