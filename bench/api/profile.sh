#!/bin/sh
# Where `brx serve` spends the time of an authenticated GET /api/me under wrk: perf record of
# the daemon's process (call graphs) while wrk runs, in the same namespace set-up as run.sh,
# then the top of the flat profile and of the one with callers folded in.
#
#   sudo bench/api/profile.sh [path/to/brx] [plain|tls] [report.txt]
#
# The daemon's other workers (the nft counter reads) are left out of the report. Before the
# profile, the CPU each of the daemon's threads used over the same span (a thread near 100 %
# is saturated; the I/O threads well below it are waiting).
# Environment: BENCH_SECONDS (8), BENCH_CONNS (64), BENCH_THREADS (4), PERF_TOP (40),
# PERF_KEEP (a file to keep perf.data in).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SECONDS_=${BENCH_SECONDS:-8}
CONNS=${BENCH_CONNS:-64}
THREADS=${BENCH_THREADS:-4}
TOP=${PERF_TOP:-40}
PASSWORD=bench-password-1

die() { echo "profile: $*" >&2; exit 1; }

if [ "${1:-}" = "--inner" ]; then
  BRX=$2
  T=$3
  MODE=$4
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  . "$HERE/serve.sh"
  serve_demo
  TOKEN=$(curl -ks -D - -o /dev/null -H 'Content-Type: application/json' \
    --data "{\"username\":\"admin\",\"password\":\"$PASSWORD\"}" "$BASE/api/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: brx_session=\([^;]*\).*/\1/p' | tr -d '\r')
  [ -n "$TOKEN" ] || die "login failed"
  COOKIE="Cookie: brx_session=$TOKEN"
  wrk -t"$THREADS" -c"$CONNS" -d"$((SECONDS_ + 4))s" --latency -H "$COOKIE" "$BASE/api/me" > "$T/wrk.out" &
  WRK=$!
  sleep 3  # past the reconcile at start
  ticks() { for t in /proc/"$SERVE"/task/*; do echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat" 2> /dev/null)"; done; }
  ticks > "$T/ticks.0"
  perf record -q -g -p "$SERVE" -o "$T/perf.data" -- sleep "$SECONDS_" > /dev/null 2>&1
  ticks > "$T/ticks.1"
  wait "$WRK"
  grep -E 'Requests/sec|99%' "$T/wrk.out"
  echo "== CPU per thread over ${SECONDS_}s (the busiest; 100 = one core)"
  awk -v s="$SECONDS_" -v hz="$(getconf CLK_TCK)" 'NR == FNR {a[$1] = $2; next} ($1 in a) {d = $2 - a[$1]; if (d > 0) printf "  thread %s %5.1f\n", $1, 100 * d / hz / s}' \
    "$T/ticks.0" "$T/ticks.1" | sort -k3 -g -r | head -n 8
  echo "== self"
  perf report -i "$T/perf.data" --comm brx --no-children --stdio --percent-limit 0.7 -g none 2> /dev/null | grep -v '^#' | grep -v '^$' | head -n "$TOP"
  echo "== with callees"
  perf report -i "$T/perf.data" --comm brx --children --stdio --percent-limit 2 -g none 2> /dev/null | grep -v '^#' | grep -v '^$' | head -n "$TOP"
  [ -z "${PERF_KEEP:-}" ] || cp "$T/perf.data" "$PERF_KEEP"
  exit 0
fi

. "$HERE/preflight.sh"
bench_preflight "${1:-}" unshare wrk curl perf
T=$(mktemp -d /tmp/brx-profile-api.XXXXXX)
unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T" "${2:-plain}" > "${3:-/dev/stdout}" || echo "profile: round failed" >&2
rm -rf "$T"
