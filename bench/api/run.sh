#!/bin/sh
# API throughput and latency: `brx serve` on a demo database inside a private mount and
# network namespace, driven over loopback by wrk against an authenticated GET /api/me, over
# plain HTTP and over TLS, each round followed by the same load on bench_api_bare (a bare
# Beast server on the same two I/O threads, the same certificate, the same reply body); then
# the latency of a fresh request (new connection, new handshake) while 300 idle connections
# are held open.
#
#   sudo bench/api/run.sh [path/to/brx]     (default: build-release/brx, else build/brx;
#                                            bench_api_bare from the same build directory)
#
# Goals: brx >= 0.5x the bare server, p99 < 10 ms, a fresh request < 50 ms with 300 idle
# connections. Environment: BENCH_SECONDS (10), BENCH_CONNS (64), BENCH_THREADS (4),
# BENCH_ROUNDS (3), BENCH_IDLE (300), BENCH_MODES ("plain tls").
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SECONDS_=${BENCH_SECONDS:-10}
CONNS=${BENCH_CONNS:-64}  # the server's 64 connections per address
THREADS=${BENCH_THREADS:-4}
ROUNDS=${BENCH_ROUNDS:-3}
IDLE=${BENCH_IDLE:-300}
PASSWORD=bench-password-1

die() { echo "bench: $*" >&2; exit 1; }

# --- inside the namespaces -----------------------------------------------------------------
if [ "${1:-}" = "--inner" ]; then
  BRX=$2
  T=$3
  MODE=$4  # plain | tls
  BARE=$5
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

  # The peer on the next port, with the daemon's own certificate when it serves TLS.
  BPORT=$((PORT + 1))
  if [ "$MODE" = tls ]; then
    "$BARE" "$BPORT" 2 "$T/data/tls/cert.pem" "$T/data/tls/key.pem" > "$T/bare.out" 2>&1 &
  else
    "$BARE" "$BPORT" 2 > "$T/bare.out" 2>&1 &
  fi
  BPID=$!
  until grep -q '^listening' "$T/bare.out" 2> /dev/null; do
    kill -0 "$BPID" 2> /dev/null || { cat "$T/bare.out" >&2; die "bench_api_bare failed"; }
    sleep 0.1
  done
  BBASE="$SCHEME://127.0.0.1:$BPORT"

  load() {  # name url: one wrk run, its figures appended to $T/figures
    wrk -t"$THREADS" -c"$CONNS" -d"${SECONDS_}s" --latency -H "$COOKIE" "$2/api/me" > "$T/wrk.out"
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$T/wrk.out")
    p99=$(awk '$1 == "99%" {print $2}' "$T/wrk.out")
    errs=$(awk '/Non-2xx|Socket errors/' "$T/wrk.out" | tr '\n' ' ')
    echo "$1 $rps $p99" >> "$T/figures"
    echo "  $1: requests/s $rps   p99 $p99${errs:+  ($errs)}"
  }
  echo "== $MODE (GET /api/me, wrk $THREADS threads, $CONNS connections, ${SECONDS_}s, $ROUNDS rounds)"
  : > "$T/figures"
  for r in $(seq "$ROUNDS"); do
    echo " round $r"
    load brx "$BASE"
    load bare "$BBASE"
  done
  kill "$BPID" 2> /dev/null || true
  median() { awk -v n="$1" '$1 == n {print $2}' "$T/figures" | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
  B=$(median brx)
  P=$(median bare)
  echo "median requests/s: brx $B, bare Beast $P, ratio $(echo "$B $P" | awk '{printf "%.2f", $1 / $2}')x"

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
. "$HERE/preflight.sh"
bench_preflight "${1:-}" unshare wrk curl python3
BARE=$(dirname "$BRX")/bench/api/bench_api_bare
[ -x "$BARE" ] || die "no $BARE (build the benches in the same tree)"
for MODE in ${BENCH_MODES:-plain tls}; do
  T=$(mktemp -d /tmp/brx-bench-api.XXXXXX)
  unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T" "$MODE" "$BARE" || echo "bench: $MODE round failed"
  rm -rf "$T"
done
