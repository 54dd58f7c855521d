#!/bin/sh
# Two builds of brx against each other on this loaded machine: run.sh once per build per
# round, the builds taking turns, one wrk run each against the daemon and the bare server per
# mode; then per build and mode the median of the per-round ratios (brx / bare) and p99s.
#
#   sudo bench/api/compare.sh path/to/brx-A path/to/brx-B [...]
#
# Environment: COMPARE_ROUNDS (3), and run.sh's (BENCH_SECONDS, BENCH_MODES, ...).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROUNDS=${COMPARE_ROUNDS:-3}
[ $# -ge 1 ] || { echo "usage: $0 brx [brx ...]" >&2; exit 2; }
OUT=$(mktemp -d /tmp/brx-bench-compare.XXXXXX)
for r in $(seq "$ROUNDS"); do
  i=0
  for b in "$@"; do
    i=$((i + 1))
    BENCH_ROUNDS=1 BENCH_IDLE=${BENCH_IDLE:-20} sh "$HERE/run.sh" "$b" > "$OUT/$i.$r" 2>&1 || true
    # One line per mode: build mode ratio brx-p99 bare-p99
    awk -v b="$i" '/^== / {mode=$2} /^  brx:/ {rb=$3; pb=$5} /^  bare:/ {printf "%s %s %.3f %s %s\n", b, mode, rb/$3, pb, $5}' \
      "$OUT/$i.$r" | tee -a "$OUT/lines"
  done
done
i=0
for b in "$@"; do
  i=$((i + 1))
  for mode in ${BENCH_MODES:-plain tls}; do
    awk -v b="$i" -v m="$mode" '$1 == b && $2 == m {print $3, $4, $5}' "$OUT/lines" | sort -g |
      awk -v name="$b" -v m="$mode" '{r[NR]=$1; p[NR]=$2; q[NR]=$3} END {k=int((NR+1)/2); printf "%s %s: median ratio %s (rounds %d; brx p99 %s, bare p99 %s in that round)\n", name, m, r[k], NR, p[k], q[k]}'
  done
done
rm -rf "$OUT"
