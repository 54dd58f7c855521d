#!/bin/sh
# The owner's sign-in while the box is attacked, plain and TLS: `brx serve` on a demo
# database inside a private mount and network namespace, pinned to BENCH_BOX_CPUS, the
# attackers on BENCH_ATTACK_CPUS and the owner's client on BENCH_OWNER_CPU
# (signin_owner.py: made-up names from 4 addresses x 64, guessing from the owner's own
# address, 300 addresses guessing at once). Each round reports the owner's median and p95,
# from a new address and from home with its browser, as ratios to the idle sign-in of the
# same run, and the attackers' password checks per minute.
#
#   sudo bench/api/signin_owner.sh [path/to/brx]     (default: build-release/brx, else build/brx)
#
# Environment: BENCH_MODES ("plain tls"), BENCH_SECONDS (30: each round), BENCH_BOX_CPUS
# (0,1), BENCH_OWNER_CPU (2), BENCH_ATTACK_CPUS (3-7), BENCH_ROUNDS (all: "madeup shared
# wide").
# Goals: with 300 addresses guessing, the owner from a new address within 3x idle and never
# refused, from home with its browser within 2x; with made-up names and with guessing from
# the owner's address, within 2x idle.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

die() { echo "bench: $*" >&2; exit 1; }

if [ "${1:-}" = "--inner" ]; then
  REAL_BRX=$2
  T=$3
  MODE=$4  # plain | tls
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  . "$HERE/serve.sh"
  PASSWORD=owner-bench-pw
  # Started pinned, so the daemon counts the CPUs it may use from its first line on.
  BRX=$T/brx-pinned
  printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "${BENCH_BOX_CPUS:-0,1}" "$REAL_BRX" > "$BRX"
  chmod 755 "$BRX"
  serve_demo
  echo "== $MODE ($BASE), box on CPUs $(taskset -pc "$SERVE" | sed 's/.*: //')"
  python3 "$HERE/signin_owner.py" "$SCHEME" 127.0.0.1 "$PORT" admin "$PASSWORD" "${BENCH_SECONDS:-30}" \
    "${BENCH_OWNER_CPU:-2}" "${BENCH_ATTACK_CPUS:-3-7}"
  exit 0
fi

. "$HERE/preflight.sh"
bench_preflight "${1:-}" unshare curl python3 taskset
for MODE in ${BENCH_MODES:-plain tls}; do
  T=$(mktemp -d /tmp/brx-bench-owner.XXXXXX)
  unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T" "$MODE" || echo "bench: $MODE round failed"
  rm -rf "$T"
done
