#!/bin/sh
# Fresh requests during a connection burst: `brx serve` on a demo database inside a private
# mount and network namespace, once over plain HTTP and once over TLS; burst.py opens 10,000
# connections from 2,000 loopback addresses (5 each) and holds them silent while fresh GET
# /api/health requests from new addresses are timed, the first one while the burst is still
# opening. Each round prints every probe, then the median and the worst probe; the last line
# of each mode is the worst probe over all rounds.
#
#   sudo bench/api/burst.sh [path/to/brx]     (default: build-release/brx, else build/brx)
#
# The namespace's net.core.somaxconn and net.ipv4.tcp_max_syn_backlog start as the box's
# sysctl file sets them (`brx render --what sysctl` of the demo intent); BENCH_SOMAXCONN and
# BENCH_SYN_BACKLOG set other values (the kernel's defaults: 4096 and what this machine has).
# Goal: every fresh request during the burst answered within 100 ms, the worst one included.
# Environment: BENCH_MODES ("plain tls"), BENCH_ROUNDS (3), BENCH_CONNS (10000), BENCH_PER (5),
# BENCH_PROBES (10); BENCH_PERF=file keeps a call-graph profile (perf record -g) of the serving
# process over each mode's rounds in file.MODE.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

die() { echo "bench: $*" >&2; exit 1; }

if [ "${1:-}" = "--inner" ]; then
  BRX=$2
  T=$3
  MODE=$4  # plain | tls
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  # The kernel settings the box's sysctl file gives them (they are per network namespace).
  "$BRX" seed-demo --db "$T/render.db" > /dev/null
  for key in net.core.somaxconn net.ipv4.tcp_max_syn_backlog; do
    value=$("$BRX" render --db "$T/render.db" --what sysctl | sed -n "s/^$key = //p")
    case $key in
      net.core.somaxconn) value=${BENCH_SOMAXCONN:-$value} ;;
      *) value=${BENCH_SYN_BACKLOG:-$value} ;;
    esac
    [ -n "$value" ] && echo "$value" > "/proc/sys/$(echo "$key" | tr . /)"
  done
  echo "== $MODE: somaxconn $(cat /proc/sys/net/core/somaxconn), tcp_max_syn_backlog $(cat /proc/sys/net/ipv4/tcp_max_syn_backlog)"
  . "$HERE/serve.sh"
  serve_demo
  if [ -n "${BENCH_PERF:-}" ]; then
    perf record -q -g -p "$SERVE" -o "$BENCH_PERF.$MODE" > /dev/null 2>&1 &
    PERF=$!
    sleep 1  # perf attaches to every thread before the first burst
  fi
  for r in $(seq "${BENCH_ROUNDS:-3}"); do
    python3 "$HERE/burst.py" "$SCHEME" 127.0.0.1 "$PORT" /api/health "${BENCH_CONNS:-10000}" "${BENCH_PER:-5}" \
      "${BENCH_PROBES:-10}" | tee "$T/round.out"
    tail -n 1 "$T/round.out" >> "$T/summary"
    # The burst's connections are gone before the next round begins.
    until [ "$(ss -Htn state established "( sport = :$PORT )" | wc -l)" -lt 64 ]; do sleep 0.2; done
  done
  if [ -n "${BENCH_PERF:-}" ]; then
    kill -INT "$PERF"
    wait "$PERF" || true
  fi
  worst=$(sed -n 's/.*worst \([0-9.]*\) ms.*/\1/p' "$T/summary" | sort -g | tail -n 1)
  echo "$MODE over $(wc -l < "$T/summary") rounds: medians $(sed -n 's/.*median \([0-9.]*\) ms.*/\1/p' "$T/summary" | tr '\n' ' ')ms; worst probe ${worst:-none} ms"
  exit 0
fi

. "$HERE/preflight.sh"
bench_preflight "${1:-}" unshare curl python3 ss
for MODE in ${BENCH_MODES:-plain tls}; do
  T=$(mktemp -d /tmp/brx-bench-burst.XXXXXX)
  unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T" "$MODE" || echo "bench: $MODE round failed"
  rm -rf "$T"
done
