#!/bin/bash
# dnsperf against the forwarder (blocked and forwarded paths), unbound with one local-zone
# per listed name and dnsmasq with one address=/name/ per listed name, all on the same
# synthetic list. Prints queries per second and peak resident memory side by side.
#   bench/dnsfilter/run.sh [BUILD_DIR]      (env: N=1000000 DUR=15 CLIENTS=20 THREADS=2)
set -euo pipefail
BUILD=${1:-build-dns-rel}
N=${N:-1000000}
DUR=${DUR:-15}
CLIENTS=${CLIENTS:-20}
THREADS=${THREADS:-2}
PORT_FWD=${PORT_FWD:-25356}
PORT_UP=${PORT_UP:-25353}
PORT_UNBOUND=${PORT_UNBOUND:-25391}
PORT_DNSMASQ=${PORT_DNSMASQ:-25392}

work=$(mktemp -d /tmp/brx-dnsbench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== generating $N names"
"$BUILD/bench/dnsset/bench_dnsset" "$N" --write-list "$work/list.txt" --write-queries "$work/q" >"$work/set.txt"
cat "$work/set.txt"

# Wait until something answers DNS on a port (up to 10 minutes: unbound takes a while).
await() {
  for _ in $(seq 1 1200); do
    if dig @127.0.0.1 -p "$1" +tries=1 +time=1 probe.invalid >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Peak and current resident memory, MiB: "peak/now".
peak() { awk '/VmHWM/ {h=$2} /VmRSS/ {r=$2} END {printf "%.1f/%.1f", h/1024, r/1024}' "/proc/$1/status"; }

qps() {
  dnsperf -s 127.0.0.1 -p "$1" -d "$2" -l "$DUR" -c "$CLIENTS" -T 2 -q 2000 2>&1 |
    awk '/Queries per second/ {q=$4} /Queries lost/ {l=$3" "$4} END {printf "%s qps (lost %s)", q, l}'
}

results=()
row() { results+=("$(printf '%-30s %-38s %14s MiB' "$1" "$2" "$3")"); }

echo "== fake upstream (dnsmasq answering every name with 192.0.2.7)"
dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port="$PORT_UP" --address=/#/192.0.2.7 --cache-size=10000 --user=root --pid-file="$work/up.pid" &
pids+=($!)
await "$PORT_UP"

echo "== brx forwarder"
"$BUILD/bench/dnsfilter/bench_dnsfilter_serve" "$work/list.txt" "127.0.0.1:$PORT_FWD" "127.0.0.1:$PORT_UP" "$THREADS" \
  >"$work/fwd.log" 2>&1 &
fwd=$!
pids+=($fwd)
await "$PORT_FWD"
head -1 "$work/fwd.log"
r=$(qps "$PORT_FWD" "$work/q-blocked.txt")
row "brx forwarder, blocked" "$r" "$(peak $fwd)"
r=$(qps "$PORT_FWD" "$work/q-forwarded.txt")
row "brx forwarder, forwarded" "$r" "$(peak $fwd)"
row "  (upstream dnsmasq itself)" "$(qps "$PORT_UP" "$work/q-forwarded.txt")" "-"

echo "== unbound with $N local-zones"
awk '{printf "local-zone: \"%s.\" always_nxdomain\n", $0}' "$work/list.txt" >"$work/zones.conf"
cat >"$work/unbound.conf" <<CONF
server:
  interface: 127.0.0.1
  port: $PORT_UNBOUND
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  num-threads: $THREADS
  access-control: 127.0.0.0/8 allow
  do-ip6: no
  module-config: "iterator"
  include: "$work/zones.conf"
CONF
t0=$(date +%s)
unbound -d -c "$work/unbound.conf" >"$work/unbound.log" 2>&1 &
ub=$!
pids+=($ub)
await "$PORT_UNBOUND"
echo "unbound ready after $(($(date +%s) - t0)) s"
row "unbound local-zone, blocked" "$(qps "$PORT_UNBOUND" "$work/q-blocked.txt")" "$(peak $ub)"
kill "$ub"

echo "== dnsmasq with $N address=/name/ lines"
awk '{printf "address=/%s/\n", $0}' "$work/list.txt" >"$work/dnsmasq.conf"
t0=$(date +%s)
dnsmasq -k --conf-file="$work/dnsmasq.conf" --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port="$PORT_DNSMASQ" --cache-size=0 --user=root --pid-file="$work/dm.pid" >"$work/dnsmasq.log" 2>&1 &
dm=$!
pids+=($dm)
await "$PORT_DNSMASQ"
echo "dnsmasq ready after $(($(date +%s) - t0)) s"
row "dnsmasq address=, blocked" "$(qps "$PORT_DNSMASQ" "$work/q-blocked.txt")" "$(peak $dm)"

kill -INT "$fwd"
wait "$fwd" 2>/dev/null || true
tail -1 "$work/fwd.log"

echo
printf '%-30s %-38s %18s\n' "server, path" "dnsperf ($DUR s, $CLIENTS clients)" "RSS peak/now"
for l in "${results[@]}"; do echo "$l"; done
