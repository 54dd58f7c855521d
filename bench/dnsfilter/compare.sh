#!/bin/bash
# The brx forwarder (bench_dnsfilter_serve: the real server with the domain set, the feed
# index and the hit counters) against unbound (one local-zone per name) and dnsmasq (one
# address=/name/ per name): same names, same dnsperf client, 1, 2 and 4 server threads,
# interleaved rounds (brx, unbound, dnsmasq, brx, unbound, dnsmasq, ...), median of the
# rounds. The forwarded path goes to one stub upstream for brx and unbound alike.
# Everything runs inside a network namespace of its own; nothing outside a temporary
# directory is written.
#   bench/dnsfilter/compare.sh [N [BUILD_DIR]]
#   env: DUR=5 (s per run) ROUNDS=3 THREADS="1 2 4" CLIENT_THREADS=4 CLIENTS=64 OUTSTANDING=1000
set -euo pipefail
N=${1:-1000000}
BUILD=${2:-build-rel}
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-"1 2 4"}
CLIENT_THREADS=${CLIENT_THREADS:-4}
CLIENTS=${CLIENTS:-64}
OUTSTANDING=${OUTSTANDING:-1000}
SERVE=$(readlink -f "$BUILD/bench/dnsfilter/bench_dnsfilter_serve")
[ -x "$SERVE" ] || { echo "build $BUILD/bench/dnsfilter/bench_dnsfilter_serve first (Release)" >&2; exit 2; }
for p in dnsperf unbound dnsmasq dig ip unshare python3; do
  command -v "$p" >/dev/null || { echo "$p is needed" >&2; exit 2; }
done

# Into a network namespace of our own: loopback only, no host sockets, no host config.
if [ -z "${BRX_BENCH_INSIDE:-}" ]; then
  exec env BRX_BENCH_INSIDE=1 unshare --net -- "$0" "$@"
fi
ip link set lo up

PORT_STUB=25300
PORT_BRX=25356
PORT_UNBOUND=25353
PORT_DNSMASQ=25354

work=$(mktemp -d /tmp/brx-dnscompare-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== $N names, queries" >&2
python3 - "$N" "$work" <<'PY'
import random, sys
n, work = int(sys.argv[1]), sys.argv[2]
r = random.Random(42)
abc = "abcdefghijklmnopqrstuvwxyz0123456789"
tlds = ["com", "net", "org", "io", "info", "de", "ru", "xyz", "top", "site"]
def label(lo, hi):
    return "".join(r.choice(abc) for _ in range(r.randint(lo, hi)))
seen, names = set(), []
while len(names) < n:
    name = (label(4, 10) + "." if r.random() < 0.4 else "") + label(6, 14) + "." + r.choice(tlds)
    if name not in seen:
        seen.add(name)
        names.append(name)
with open(f"{work}/list.txt", "w") as f:
    f.write("\n".join(names) + "\n")
# Blocked: listed names and names below them, in random order.
with open(f"{work}/q-blocked.txt", "w") as f:
    for _ in range(500000):
        name = r.choice(names)
        f.write(("www." + name if r.random() < 0.5 else name) + " A\n")
# Forwarded: names nobody lists, all different, so no cache can answer them.
with open(f"{work}/q-forwarded.txt", "w") as f:
    for i in range(2000000):
        f.write(f"{label(8, 12)}{i}.miss.example A\n")
PY

# Wait until something answers DNS on a port (up to 15 minutes: unbound loads slowly).
await() {
  for _ in $(seq 1 1800); do
    if dig @127.0.0.1 -p "$1" +tries=1 +time=1 probe.miss.example >/dev/null 2>&1; then return 0; fi
    sleep 0.5
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# "rss hwm" in MiB from /proc/PID/status, the same for every server.
mem() { awk '/VmRSS/ {r=$2} /VmHWM/ {h=$2} END {printf "%.1f %.1f\n", r/1024, h/1024}' "/proc/$1/status"; }

# One dnsperf run: prints "qps lost% codes-ok" (codes-ok: every answer had the expected code).
perf() { # port file expected-code
  local out
  out=$(dnsperf -s 127.0.0.1 -p "$1" -d "$2" -l "$DUR" -T "$CLIENT_THREADS" -c "$CLIENTS" -q "$OUTSTANDING" 2>&1)
  echo "$out" >>"$work/dnsperf.log"
  echo "$out" | awk -v want="$3" '
    /Queries per second/ {q=$4}
    /Queries lost/ {l=$4; gsub(/[()%]/, "", l)}
    /Response codes/ {sub(/.*Response codes: */, ""); codes=$0}
    END {
      ok = (codes ~ ("^" want " [0-9]+ \\(100\\.00%\\)$")) ? "yes" : "NO(" codes ")"
      gsub(/ /, "_", ok)
      printf "%.0f %s %s\n", q, l, ok
    }'
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "== stub upstream: a brx forwarder answering every *.miss.example with 192.0.2.7" >&2
echo "example" >"$work/stub.txt"
"$SERVE" "$work/stub.txt" "127.0.0.1:$PORT_STUB" "127.0.0.1:9" 2 192.0.2.7 >"$work/stub.log" 2>&1 &
pids+=($!)
await "$PORT_STUB"

awk '{printf "local-zone: \"%s.\" always_nxdomain\n", $0}' "$work/list.txt" >"$work/zones.conf"
awk '{printf "address=/%s/\n", $0}' "$work/list.txt" >"$work/dnsmasq.conf"

echo "== dnsmasq (single-threaded) with $N address= lines" >&2
t0=$(date +%s)
dnsmasq -k --conf-file="$work/dnsmasq.conf" --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port="$PORT_DNSMASQ" --cache-size=0 --user=root --pid-file="$work/dm.pid" >"$work/dnsmasq.log" 2>&1 &
dm=$!
pids+=($dm)
await "$PORT_DNSMASQ"
echo "dnsmasq ready after $(($(date +%s) - t0)) s" >&2
read -r dm_rss _ < <(mem "$dm")

table=()
for T in $THREADS; do
  echo "== $T thread(s): brx and unbound" >&2
  t0=$(date +%s)
  "$SERVE" "$work/list.txt" "127.0.0.1:$PORT_BRX" "127.0.0.1:$PORT_STUB" "$T" >"$work/brx-$T.log" 2>&1 &
  brx=$!
  pids+=($brx)
  await "$PORT_BRX"
  echo "brx ready after $(($(date +%s) - t0)) s" >&2
  read -r brx_rss _ < <(mem "$brx")

  cat >"$work/unbound-$T.conf" <<CONF
server:
  interface: 127.0.0.1
  port: $PORT_UNBOUND
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/unbound-$T.pid"
  use-syslog: no
  logfile: ""
  num-threads: $T
  so-reuseport: yes
  access-control: 127.0.0.0/8 allow
  do-ip6: no
  do-not-query-localhost: no
  qname-minimisation: no
  module-config: "iterator"
  # Nothing answered from the cache: every forwarded name goes to the stub.
  cache-max-ttl: 0
  cache-max-negative-ttl: 0
  include: "$work/zones.conf"
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$PORT_STUB
CONF
  t0=$(date +%s)
  unbound -d -c "$work/unbound-$T.conf" >"$work/unbound-$T.log" 2>&1 &
  ub=$!
  pids+=($ub)
  await "$PORT_UNBOUND"
  echo "unbound ready after $(($(date +%s) - t0)) s" >&2
  read -r ub_rss _ < <(mem "$ub")

  declare -A q=() ok=() lost=()
  for r in $(seq 1 "$ROUNDS"); do
    echo "   round $r" >&2
    for s in brx:$PORT_BRX unbound:$PORT_UNBOUND dnsmasq:$PORT_DNSMASQ; do
      read -r qq ll oo < <(perf "${s#*:}" "$work/q-blocked.txt" NXDOMAIN)
      q[${s%%:*}-b]+="$qq "
      lost[${s%%:*}-b]+="$ll "
      [ "$oo" = yes ] || ok[${s%%:*}-b]+="$oo "
    done
    for s in brx:$PORT_BRX unbound:$PORT_UNBOUND; do
      read -r qq ll oo < <(perf "${s#*:}" "$work/q-forwarded.txt" NOERROR)
      q[${s%%:*}-f]+="$qq "
      lost[${s%%:*}-f]+="$ll "
      [ "$oo" = yes ] || ok[${s%%:*}-f]+="$oo "
    done
  done
  read -r _ brx_hwm < <(mem "$brx")
  read -r _ ub_hwm < <(mem "$ub")
  read -r _ dm_hwm < <(mem "$dm")
  kill -INT "$brx"
  wait "$brx" 2>/dev/null || true
  echo "   brx counters: $(tail -1 "$work/brx-$T.log")" >&2
  kill "$ub"
  wait "$ub" 2>/dev/null || true

  for k in "${!ok[@]}"; do echo "   WRONG RESPONSE CODES $k: ${ok[$k]}" >&2; done
  b_brx=$(echo "${q[brx-b]}" | median)
  b_ub=$(echo "${q[unbound-b]}" | median)
  b_dm=$(echo "${q[dnsmasq-b]}" | median)
  f_brx=$(echo "${q[brx-f]}" | median)
  f_ub=$(echo "${q[unbound-f]}" | median)
  eval "blocked_$T=$b_brx"
  table+=("$(printf '%-3s %-9s %10.0f %10.0f %10.0f %8.2f %8.2f   lost%% brx %s unbound %s dnsmasq %s' \
    "$T" blocked "$b_brx" "$b_ub" "$b_dm" "$(echo "$b_brx / $b_ub" | bc -l)" "$(echo "$b_brx / $b_dm" | bc -l)" \
    "${lost[brx-b]}" "${lost[unbound-b]}" "${lost[dnsmasq-b]}")")
  table+=("$(printf '%-3s %-9s %10.0f %10.0f %10s %8.2f %8s   lost%% brx %s unbound %s' \
    "$T" forwarded "$f_brx" "$f_ub" - "$(echo "$f_brx / $f_ub" | bc -l)" - "${lost[brx-f]}" "${lost[unbound-f]}")")
  table+=("$(printf '%-3s %-9s %10s %10s %10s   MiB VmRSS after load / VmHWM: brx %s/%s unbound %s/%s dnsmasq %s/%s' \
    "$T" memory - - - "$brx_rss" "$brx_hwm" "$ub_rss" "$ub_hwm" "$dm_rss" "$dm_hwm")")
  unset q ok lost
done

echo
echo "$N names; dnsperf -T $CLIENT_THREADS -c $CLIENTS -q $OUTSTANDING, $DUR s a run, median of $ROUNDS interleaved rounds; $(nproc) cores"
printf '%-3s %-9s %10s %10s %10s %8s %8s\n' thr path "brx q/s" "unbound" "dnsmasq" "x unbnd" "x dnsmsq"
for l in "${table[@]}"; do echo "$l"; done
if [ -n "${blocked_1:-}" ] && [ -n "${blocked_2:-}" ]; then
  printf 'brx blocked, 2 threads / 1 thread: %.2f\n' "$(echo "$blocked_2 / $blocked_1" | bc -l)"
fi
if [ -n "${blocked_1:-}" ] && [ -n "${blocked_4:-}" ]; then
  printf 'brx blocked, 4 threads / 1 thread: %.2f\n' "$(echo "$blocked_4 / $blocked_1" | bc -l)"
fi
