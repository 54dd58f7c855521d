#!/bin/sh
# A real apply, end to end, inside a private mount and network namespace (real nft, veth
# wan0/lan0, the sandbox's stand-ins for systemctl, sysctl, wg and modprobe): a PUT of one
# port forward to `brx serve` over loopback against `brx apply --dry` on its own demo
# database, in interleaved rounds, medians; then one round of each under `strace -f`,
# counting the programs each one starts, by name.
#
#   sudo bench/apply/real.sh [path/to/brx]     (default: build-release/brx, else build/brx)
#
# Goal: the port-forward PUT within 2x `brx apply --dry`.
# Environment: BENCH_ROUNDS (9).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ROUNDS=${BENCH_ROUNDS:-9}
PASSWORD=bench-password-1

die() { echo "bench: $*" >&2; exit 1; }

if [ "${1:-}" = "--inner" ]; then
  BRX=$2
  T=$3
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  ip link set wan0 up
  ip link set lan0 up
  MODE=plain
  . "$HERE/../api/serve.sh"
  serve_demo
  TOKEN=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    --data "{\"username\":\"admin\",\"password\":\"$PASSWORD\"}" "$BASE/api/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: brx_session=\([^;]*\).*/\1/p' | tr -d '\r')
  [ -n "$TOKEN" ] || die "login failed"
  COOKIE="Cookie: brx_session=$TOKEN"
  "$BRX" seed-demo --db "$T/dry.db" > /dev/null

  PORT_=8000
  put() {  # one PUT of port forward 1 with a new LAN port; prints seconds
    PORT_=$((PORT_ + 1))
    out=$(curl -s -o "$T/reply" -w '%{http_code} %{time_total}' -X PUT -H "$COOKIE" \
      -H 'Content-Type: application/json' \
      --data "{\"wan_ip_id\":1,\"proto\":\"tcp\",\"wan_port\":\"443\",\"lan_host\":\"10.10.0.20\",\"lan_port\":\"$PORT_\",\"snat_consistent\":0,\"enabled\":1,\"note\":\"web\"}" \
      "$BASE/api/portforwards/1")
    [ "${out%% *}" = 200 ] || { cat "$T/reply" >&2; die "PUT answered ${out%% *}"; }
    echo "${out#* }"
  }
  dry() {  # one `brx apply --dry`; prints seconds
    t0=$(date +%s%N)
    "$BRX" apply --dry --db "$T/dry.db" --data "$T/drydata" > /dev/null || die "brx apply --dry failed"
    echo "$(( $(date +%s%N) - t0 ))" | awk '{print $1 / 1e9}'
  }
  median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

  put > /dev/null  # the first change after the start-up reconcile
  dry > /dev/null
  : > "$T/put.times"
  : > "$T/dry.times"
  i=0
  while [ "$i" -lt "$ROUNDS" ]; do
    dry >> "$T/dry.times"
    put >> "$T/put.times"
    i=$((i + 1))
  done
  P=$(median < "$T/put.times")
  D=$(median < "$T/dry.times")
  echo "== $ROUNDS interleaved rounds, medians"
  echo "PUT /api/portforwards/1 (real apply)   $(echo "$P" | awk '{printf "%7.1f ms", $1 * 1000}')"
  echo "brx apply --dry                        $(echo "$D" | awk '{printf "%7.1f ms", $1 * 1000}')"
  echo "ratio                                  $(echo "$P $D" | awk '{printf "%7.2f", $1 / $2}')   (goal <= 2)"

  # Programs started: every successful execve below the daemon thread that ran the pass
  # (the one that started `nft -c`), so its other workers polling nft meanwhile are left
  # out; and of one `brx apply --dry`, its own start left out.
  tally() { python3 "$HERE/spawns.py" "$@"; }
  strace -f -qq -ttt -e trace=execve,clone,clone3,vfork,fork -e signal=none -o "$T/put.strace" -p "$SERVE" 2> "$T/strace.err" &
  ST=$!
  # Attached once every thread of the daemon names strace as its tracer.
  attached() {
    n=0
    t=0
    for f in /proc/"$SERVE"/task/*/status; do
      t=$((t + 1))
      grep -q '^TracerPid:[[:space:]]*[1-9]' "$f" && n=$((n + 1))
    done
    [ "$n" -ge "$t" ]
  }
  until attached; do
    kill -0 "$ST" 2> /dev/null || { cat "$T/strace.err" >&2; die "strace could not attach"; }
  done
  put > /dev/null
  kill -INT "$ST"
  wait "$ST" 2> /dev/null || true
  tally "$T/put.strace" "PUT /api/portforwards/1" '"-c", "-f"'
  strace -f -qq -ttt -e trace=execve,clone,clone3,vfork,fork -e signal=none -o "$T/dry.strace" \
    "$BRX" apply --dry --db "$T/dry.db" --data "$T/drydata" > /dev/null
  sed -i 0,/execve/d "$T/dry.strace"
  tally "$T/dry.strace" "brx apply --dry"
  exit 0
fi

. "$HERE/../api/preflight.sh"
bench_preflight "${1:-}" unshare curl strace nft
T=$(mktemp -d /tmp/brx-bench-apply.XXXXXX)
unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T" || echo "bench: the round failed"
[ -n "${BENCH_KEEP:-}" ] && echo "kept $T" || rm -rf "$T"
