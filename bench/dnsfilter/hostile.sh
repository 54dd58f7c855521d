#!/bin/bash
# What one hostile LAN client does to everyone else, brx's forwarder (bench_dnsfilter_serve)
# beside unbound, same stand-in upstream, same clients, interleaved rounds, median of them:
# - starvation: client 127.0.0.2 sends 1,200 q/s of random names under a zone whose servers
#   never answer; client 127.0.0.3 asks 500 q/s of names that are answered at once. Its
#   answered share and latency, and the latency against the same client alone (baseline);
# - flood: client 127.0.0.2 sends 20,000 q/s of random names under one domain (answered);
#   client 127.0.0.3 asks 500 q/s of blocked names. Their p99 latency;
# - busy box (last, BUSY=0 leaves it out): each server pinned to two cores, one client at
#   2,000 q/s of answered names for 8 s from the other cores, with those two cores idle and
#   then with six spinning tasks per core at nice -5 on them (what AdGuard Home, unbound and
#   the kernel do to the forwarder on a busy box). The share answered with the upstream's
#   own rcode.
# Every server forwards to bench_dnsfilter_upstream (silent for silent.example); unbound sends
# silent.example to a second address where nothing ever answers, as a zone with servers of
# its own. Inside a network namespace of its own; nothing outside a temporary directory is
# written. Noisy on a shared machine: compare the columns of one run, not runs.
#   bench/dnsfilter/hostile.sh [BUILD_DIR]
#   env: DUR=10 (s per run) ROUNDS=3 THREADS=2 SERVERS="brx unbound" (brx-old too, with
#        SERVE_OLD=path of another bench_dnsfilter_serve to compare against) BUSY=1
set -euo pipefail
BUILD=${1:-build}
DUR=${DUR:-10}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-2}
SERVERS=${SERVERS:-"brx unbound"}
BUSY=${BUSY:-1}
bin() { readlink -f "$BUILD/bench/dnsfilter/$1"; }
SERVE=$(bin bench_dnsfilter_serve)
UPSTREAM=$(bin bench_dnsfilter_upstream)
LOAD=$(bin bench_dnsfilter_load)
for b in "$SERVE" "$UPSTREAM" "$LOAD"; do [ -x "$b" ] || { echo "build $b first" >&2; exit 2; }; done
for p in unbound dig ip unshare taskset; do command -v "$p" >/dev/null || { echo "$p is needed" >&2; exit 2; }; done

if [ -z "${BRX_BENCH_INSIDE:-}" ]; then
  exec env BRX_BENCH_INSIDE=1 unshare -m -n --propagation private -- "$0" "$@"
fi
ip link set lo up

PORT_STUB=26300
PORT_SILENT=26301
declare -A PORT=([brx]=26356 [brx-old]=26357 [unbound]=26353)
declare -A SPID=()
work=$(mktemp -d /tmp/brx-dnshostile-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

await() {
  for _ in $(seq 1 600); do
    dig @127.0.0.1 -p "$1" +tries=1 +time=1 probe.ok.example >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# 10,000 blocked names.
awk 'BEGIN { srand(7); for (i = 0; i < 10000; i++) printf "b%d%06d.blocked-%d.example\n", i, int(rand() * 1e6), i % 97 }' \
  >"$work/list.txt"
awk '{printf "local-zone: \"%s.\" always_nxdomain\n", $0}' "$work/list.txt" >"$work/zones.conf"

"$UPSTREAM" 127.0.0.1 "$PORT_STUB" silent.example >"$work/stub.log" 2>&1 &
pids+=($!)
# The silent zone's own servers for unbound: a socket that reads nothing and answers nothing.
python3 -c "import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.4', $PORT_SILENT)); time.sleep(1e9)" &
pids+=($!)

start() { # server
  case $1 in
    brx) "$SERVE" "$work/list.txt" "127.0.0.1:${PORT[brx]}" "127.0.0.1:$PORT_STUB" "$THREADS" >"$work/brx.log" 2>&1 & ;;
    brx-old) "$SERVE_OLD" "$work/list.txt" "127.0.0.1:${PORT[brx-old]}" "127.0.0.1:$PORT_STUB" "$THREADS" >"$work/brx-old.log" 2>&1 & ;;
    unbound)
      cat >"$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: ${PORT[unbound]}
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  num-threads: $THREADS
  so-reuseport: yes
  access-control: 127.0.0.0/8 allow
  do-ip6: no
  do-not-query-localhost: no
  qname-minimisation: no
  module-config: "iterator"
  cache-max-ttl: 0
  cache-max-negative-ttl: 0
  include: "$work/zones.conf"
forward-zone:
  name: "silent.example"
  forward-addr: 127.0.0.4@$PORT_SILENT
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$PORT_STUB
CONF
      unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
      ;;
  esac
  pids+=($!)
  SPID[$1]=$!
  await "${PORT[$1]}"
}
for s in $SERVERS; do start "$s"; done

load() { "$LOAD" 127.0.0.1 "$@"; }
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) {v = $(i + 1); gsub(/[()%]/, "", v); print v}}'; }
pct() { sed -n 's/.*answered [0-9]* (\([0-9.]*\)%).*/\1/p'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {if (!NR) print "-"; else print (NR%2) ? a[(NR+1)/2] : a[NR/2]}'; }

declare -A r=()
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round" >&2
  for s in $SERVERS; do
    p=${PORT[$s]}
    base=$(load "$p" 127.0.0.3 500 "$DUR" '*.ok.example')
    echo "   $s baseline: $base" >&2
    load "$p" 127.0.0.2 1200 $((DUR + 2)) '*.silent.example' >"$work/attack.out" &
    att=$!
    sleep 1
    vic=$(load "$p" 127.0.0.3 500 "$DUR" '*.ok.example')
    wait "$att"
    echo "   $s starvation: victim $vic; attacker $(cat "$work/attack.out")" >&2
    load "$p" 127.0.0.2 20000 $((DUR + 2)) '*.flood.example' >"$work/flood.out" &
    fl=$!
    sleep 1
    probe=$(load "$p" 127.0.0.3 500 "$DUR" "$work/list.txt")
    wait "$fl"
    echo "   $s flood: blocked $probe; flood $(cat "$work/flood.out")" >&2
    r[$s-base50]+="$(echo "$base" | field p50) "
    r[$s-vic-ok]+="$(echo "$vic" | pct) "
    r[$s-vic50]+="$(echo "$vic" | field p50) "
    r[$s-vic99]+="$(echo "$vic" | field p99) "
    r[$s-blk99]+="$(echo "$probe" | field p99) "
    r[$s-blk-ok]+="$(echo "$probe" | pct) "
    r[$s-fl-ok]+="$(cat "$work/flood.out" | pct) "
  done
done

echo
echo "hostile clients, $THREADS server threads, $DUR s a run, median of $ROUNDS interleaved rounds;" \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %18s %14s %14s %14s %10s | %14s %12s %12s\n' server "healthy alone p50" "answered %" \
  "p50 ms" "p99 ms" "p50/alone" "blocked p99" "blocked ok %" "flood ok %"
for s in $SERVERS; do
  b50=$(echo "${r[$s-base50]}" | median)
  v50=$(echo "${r[$s-vic50]}" | median)
  ratio=$(awk -v a="$v50" -v b="$b50" 'BEGIN { if (a == "inf" || b == 0) print "-"; else printf "%.2f", a / b }')
  printf '%-8s %18s %14s %14s %14s %10s | %14s %12s %12s\n' "$s" "$b50" "$(echo "${r[$s-vic-ok]}" | median)" "$v50" \
    "$(echo "${r[$s-vic99]}" | median)" "$ratio" "$(echo "${r[$s-blk99]}" | median)" \
    "$(echo "${r[$s-blk-ok]}" | median)" "$(echo "${r[$s-fl-ok]}" | median)"
done
echo "starvation: 1,200 q/s never answered from 127.0.0.2, 500 q/s answered names from 127.0.0.3 (goal: >= 99 % answered, p50 within 2x alone)"
echo "flood: 20,000 q/s random names under one domain from 127.0.0.2, 500 q/s blocked names from 127.0.0.3 (goal: blocked p99 < 10 ms)"

[ "$BUSY" = 1 ] || exit 0
cores=$(nproc)
if [ "$cores" -lt 3 ]; then
  echo "busy box: needs 3 cores (two for the servers, the rest for the client); left out"
  exit 0
fi
rest="2-$((cores - 1))"
for s in $SERVERS; do taskset -a -p -c 0,1 "${SPID[$s]}" >/dev/null; done
spinners=()
spin() {
  for core in 0 1; do
    for _ in 1 2 3 4 5 6; do
      nice -n -5 taskset -c "$core" sh -c 'while :; do :; done' &
      spinners+=($!)
    done
  done
}
unspin() {
  for p in "${spinners[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${spinners[@]}"; do wait "$p" 2>/dev/null || true; done
  spinners=()
}
trap 'unspin; cleanup' EXIT
for round in $(seq 1 "$ROUNDS"); do
  echo "== busy box, round $round" >&2
  for s in $SERVERS; do
    p=${PORT[$s]}
    idle=$(taskset -c "$rest" "$LOAD" 127.0.0.1 "$p" 127.0.0.3 2000 8 '*.ok.example')
    spin
    busy=$(taskset -c "$rest" "$LOAD" 127.0.0.1 "$p" 127.0.0.3 2000 8 '*.ok.example')
    unspin
    echo "   $s idle: $idle; busy: $busy" >&2
    r[$s-idle-ok]+="$(echo "$idle" | pct) "
    r[$s-busy-ok]+="$(echo "$busy" | pct) "
    r[$s-busy50]+="$(echo "$busy" | field p50) "
  done
done
echo
echo "busy box: each server on cores 0-1, 2,000 q/s of answered names for 8 s, median of $ROUNDS rounds;" \
  "busy: 6 spinning tasks per core at nice -5 on the same cores"
printf '%-8s %14s %14s %14s\n' server "idle ok %" "busy ok %" "busy p50 ms"
for s in $SERVERS; do
  printf '%-8s %14s %14s %14s\n' "$s" "$(echo "${r[$s-idle-ok]}" | median)" "$(echo "${r[$s-busy-ok]}" | median)" \
    "$(echo "${r[$s-busy50]}" | median)"
done
echo "busy box (goal: >= 99.9 % answered with the upstream's own rcode, busy and idle)"
