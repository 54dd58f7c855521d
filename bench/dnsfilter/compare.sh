#!/bin/bash
# The brx forwarder two ways against unbound (one local-zone per name), dnsmasq (one
# address=/name/ per name) and the machine's ceiling: same names, same dnsperf client, 1, 2
# and 4 server threads, interleaved rounds (bench, daemon, ceiling, unbound, dnsmasq, bench,
# ...), median of the rounds.
# - brx bench: bench_dnsfilter_serve, the forwarder class with the domain set, the feed index
#   and the hit counters, loaded straight from the list;
# - brx daemon: `brx serve` itself in a mount namespace of its own (tests/e2e/ns_sandbox.sh),
#   pinned to as many cores as threads are measured (its forwarder takes one thread a core),
#   the list served as a "domains" feed from a second network namespace, downloaded and
#   compiled by its feed worker; its forwarder answers on 127.0.0.1:5356;
# - ceiling: bench_dnsfilter_ceiling, which answers every datagram with NXDOMAIN without
#   reading it.
# The forwarded path goes to one stub upstream for every server. Queries per second count
# only the answers of the expected code (a SERVFAIL is no answer). Memory is VmRSS once
# ready, VmRSS after the load (read after the last round) and VmHWM; for the daemon also
# its peak while it downloads and compiles the list. Everything runs inside a network
# namespace of its own; nothing outside a temporary directory is written.
# With BASE=dir (another build, say of the code before a change) bench0 and daemon0 are the
# same two from that build, measured in the same rounds; the daemons take turns on their
# fixed address, each round starting the one measured next.
#   bench/dnsfilter/compare.sh [N [BUILD_DIR]]
#   env: DUR=5 (s per run) ROUNDS=3 THREADS="1 2 4" CLIENT_THREADS=4 CLIENTS=64 OUTSTANDING=1000
#        CLIENT_CORES=8-11 (dnsperf's; the servers run on cores 2 up to 1 + threads)
#        SERVERS="bench daemon ceiling unbound dnsmasq" (any of them, in that order; with
#        BASE also bench0 and daemon0, by default "bench bench0 daemon daemon0 ceiling")
#        MAPS=1 (where the brx processes' resident memory sits, by mapping, to stderr; with
#        MAPS_DIR=dir also their smaps files there)
#        HOSTILE=1 (then hostile.sh: the starvation and flood figures beside unbound; 0: not)
set -euo pipefail
N=${1:-1000000}
BUILD=${2:-build}
DUR=${DUR:-5}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-"1 2 4"}
CLIENT_THREADS=${CLIENT_THREADS:-4}
CLIENTS=${CLIENTS:-64}
OUTSTANDING=${OUTSTANDING:-1000}
# The client's cores, apart from the servers' (2 up to 1 + threads, as the daemon's).
CLIENT_CORES=${CLIENT_CORES:-8-11}
BASE=${BASE:-}
if [ -n "$BASE" ]; then
  SERVERS=${SERVERS:-"bench bench0 daemon daemon0 ceiling"}
else
  SERVERS=${SERVERS:-"bench daemon ceiling unbound dnsmasq"}
fi
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
SERVE=$(readlink -f "$BUILD/bench/dnsfilter/bench_dnsfilter_serve")
CEILING=$(readlink -f "$BUILD/bench/dnsfilter/bench_dnsfilter_ceiling")
BRX=$(readlink -f "$BUILD/brx")
SERVE0= BRX0=
[ -z "$BASE" ] || SERVE0=$(readlink -f "$BASE/bench/dnsfilter/bench_dnsfilter_serve")
[ -z "$BASE" ] || BRX0=$(readlink -f "$BASE/brx")
has() { case " $SERVERS " in *" $1 "*) return 0 ;; esac; return 1; }
# The daemon is built only when it is measured.
for b in "$SERVE" "$CEILING" $(has daemon && echo "$BRX") $(has bench0 && echo "$SERVE0") $(has daemon0 && echo "$BRX0"); do
  [ -x "$b" ] || { echo "build $b first" >&2; exit 2; }
done
for p in dnsperf unbound dnsmasq dig ip unshare nsenter taskset sqlite3 python3 bc; do
  command -v "$p" >/dev/null || { echo "$p is needed" >&2; exit 2; }
done

# Into a mount and network namespace of our own: loopback only, no host sockets, no host
# config.
if [ -z "${BRX_BENCH_INSIDE:-}" ]; then
  exec env BRX_BENCH_INSIDE=1 unshare -m -n --propagation private -- "$0" "$@"
fi
ip link set lo up

PORT_STUB=25300
PORT_BRX=25356
PORT_UNBOUND=25353
PORT_DNSMASQ=25354
PORT_CEILING=25357
PORT_BRX0=25358
PORT_DAEMON=5356  # the daemon's forwarder has one fixed address
FEED_ADDR=198.51.100.2  # the feed server's, in a namespace of its own: not local to brx

work=$(mktemp -d /tmp/brx-dnscompare-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== $N names, queries" >&2
mkdir -p "$work/feed"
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
with open(f"{work}/feed/list.txt", "w") as f:
    f.write("# bench feed\n" + "\n".join(names) + "\n")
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

# Where a process's resident memory sits, from /proc/PID/smaps: every mapping's Rss added
# up by file (anonymous mappings by kind), largest first, for MAPS=1.
maps() { # pid label
  [ -n "${MAPS:-}" ] || return 0
  echo "   resident memory of $2 (KiB, from smaps):" >&2
  awk '/^[0-9a-f]+-[0-9a-f]+ / {n = NF >= 6 ? $6 : "[anon]"; sub(/.*\//, "", n); next}
       /^Rss:/ {r[n] += $2; t += $2}
       END {for (k in r) if (r[k] >= 256) printf "%9d %s\n", r[k], k; printf "%9d total\n", t}' \
    "/proc/$1/smaps" | sort -rn | sed 's/^/     /' >&2
  [ -z "${MAPS_DIR:-}" ] || cp "/proc/$1/smaps" "$MAPS_DIR/smaps-${2// /-}"
  grep -E '^(Rss|Anonymous|Private_Dirty|Shared_Clean|Private_Clean)' "/proc/$1/smaps_rollup" | tr -s ' ' |
    paste -sd' ' | sed 's/^/     /' >&2
}

# CPU time a process (all its threads) has used, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# One dnsperf run: prints "qps lost% codes-ok cpu" (codes-ok: every answer had the expected
# code; cpu: the server's CPU microseconds per expected answer, which a busy machine
# disturbs far less than the rate).
perf() { # port file expected-code pid
  local out t0 t1
  t0=$(ticks "$4")
  out=$(taskset -c "$CLIENT_CORES" dnsperf -s 127.0.0.1 -p "$1" -d "$2" -l "$DUR" -T "$CLIENT_THREADS" -c "$CLIENTS" -q "$OUTSTANDING" 2>&1)
  t1=$(ticks "$4")
  echo "$out" >>"$work/dnsperf.log"
  echo "$out" | awk -v want="$3" -v dur="$DUR" -v cpu="$(( t1 - t0 ))" -v hz="$(getconf CLK_TCK)" '
    /Queries per second/ {q=$4}
    /Queries lost/ {l=$4; gsub(/[()%]/, "", l)}
    /Response codes/ {sub(/.*Response codes: */, ""); codes=$0}
    END {
      ok = (codes ~ ("^" want " [0-9]+ \\(100\\.00%\\)$")) ? "yes" : "NO(" codes ")"
      gsub(/ /, "_", ok)
      # Only the expected answers count: a SERVFAIL is a reply, not an answer.
      share = 0
      if (match(codes, want " [0-9]+ \\([0-9.]+%\\)")) {
        part = substr(codes, RSTART, RLENGTH)
        sub(/.*\(/, "", part); sub(/%\)/, "", part)
        share = part / 100
      }
      answered = q * share
      printf "%.0f %s %s %.2f\n", answered, l, ok, (answered > 0 ? cpu / hz * 1e6 / (answered * dur) : 0)
    }'
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
ratio() { if [ -n "$1" ] && [ -n "$2" ] && [ "$2" != 0 ]; then printf '%.2f' "$(echo "$1 / $2" | bc -l)"; else echo -; fi; }

# The feed server: python's http.server in a network namespace of its own, reached over a
# veth pair, since the feed worker refuses loopback and this machine's own addresses.
if has daemon; then
  unshare -n sleep infinity &
  feedns=$!
  pids+=($feedns)
  # unshare may not have made its namespace yet when it is handed the veth's far end.
  until [ "$(readlink "/proc/$feedns/ns/net")" != "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
  ip link add feed0 type veth peer name feed1 netns "$feedns"
  ip addr add 198.51.100.1/24 dev feed0
  ip link set feed0 up
  nsenter -n -t "$feedns" sh -c "ip link set lo up; ip addr add $FEED_ADDR/24 dev feed1; ip link set feed1 up"
  nsenter -n -t "$feedns" python3 -m http.server 8080 --bind "$FEED_ADDR" --directory "$work/feed" \
    >"$work/feedserver.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://$FEED_ADDR:8080/list.txt').read(1)" 2>/dev/null && break
    sleep 0.1
  done
fi

# `brx serve` with the feed on cores 2.. (one per forwarder thread), in its own mount
# namespace set up as the end-to-end tests do. Sets daemon (its pid) once the compile is
# done and its forwarder answers; prints the seconds that took.
start_daemon() { # threads [program]
  local d="$work/daemon-$1" cores
  local BRX=${2:-$BRX}
  rm -rf "$d"
  mkdir -p "$d"
  "$BRX" seed-demo --db "$d/intent.db" >/dev/null
  sqlite3 "$d/intent.db" "UPDATE dns_feed SET enabled=0;
    INSERT INTO dns_feed(id,name,category,url,kind,enabled) VALUES(1000,'bench','ads','http://$FEED_ADDR:8080/list.txt','domains',1);
    INSERT INTO schema_meta(key,value) VALUES('dns_upstream_url','127.0.0.1:$PORT_STUB')
      ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
  cores=$(seq -s, 2 $((1 + $1)))
  ip link del wan0 2>/dev/null || true
  ip link del lan0 2>/dev/null || true
  local t0
  t0=$(date +%s.%N)
  T="$d" taskset -c "$cores" unshare -m --propagation private sh -c \
    '. "$1/tests/e2e/ns_sandbox.sh"; mkdir -p /var/lib/brx/agh/filters; ulimit -n 65536 2>/dev/null || true; exec "$2" serve --db "$T/intent.db" --data "$T/data"' \
    sh "$ROOT" "$BRX" 2>"$d/serve.log" &
  daemon=$!
  pids+=($daemon)
  # The compile is done when the blocklist is rebuilt with the names (set and index in place,
  # the compile's memory given back); then the forwarder must answer.
  for _ in $(seq 1 1800); do
    grep -q "rebuilt blocklist: [1-9][0-9]* active domains" "$d/serve.log" && break
    kill -0 "$daemon" 2>/dev/null || { cat "$d/serve.log" >&2; echo "brx serve ended early" >&2; return 1; }
    sleep 0.2
  done
  await "$PORT_DAEMON"
  daemon_secs=$(printf '%.1f' "$(echo "$(date +%s.%N) - $t0" | bc -l)")
}

echo "== stub upstream: a brx forwarder answering every *.miss.example with 192.0.2.7" >&2
echo "example" >"$work/stub.txt"
"$SERVE" "$work/stub.txt" "127.0.0.1:$PORT_STUB" "127.0.0.1:9" 2 192.0.2.7 >"$work/stub.log" 2>&1 &
pids+=($!)
await "$PORT_STUB"

has unbound && awk '{printf "local-zone: \"%s.\" always_nxdomain\n", $0}' "$work/list.txt" >"$work/zones.conf"
has dnsmasq && awk '{printf "address=/%s/\n", $0}' "$work/list.txt" >"$work/dnsmasq.conf"

dm=
if has dnsmasq; then
  echo "== dnsmasq (single-threaded) with $N address= lines" >&2
  t0=$(date +%s)
  dnsmasq -k --conf-file="$work/dnsmasq.conf" --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
    --port="$PORT_DNSMASQ" --cache-size=0 --user=root --pid-file="$work/dm.pid" >"$work/dnsmasq.log" 2>&1 &
  dm=$!
  pids+=($dm)
  await "$PORT_DNSMASQ"
  echo "dnsmasq ready after $(($(date +%s) - t0)) s" >&2
  read -r dm_ready _ < <(mem "$dm")
fi

stop() { # pid [signal]
  [ -n "$1" ] || return 0
  kill -"${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

table=()
base=()
cpus=()
memory=()
for T in $THREADS; do
  echo "== $T thread(s)" >&2
  declare -A port=() pid=() ready=()
  # The bench driver of a build as server name on a port, on the daemon's cores.
  start_bench() { # name program port
    local t0
    t0=$(date +%s)
    taskset -c "$(seq -s, 2 $((1 + T)))" "$2" "$work/list.txt" "127.0.0.1:$3" "127.0.0.1:$PORT_STUB" "$T" \
      >"$work/$1-$T.log" 2>&1 &
    pid[$1]=$!
    pids+=(${pid[$1]})
    port[$1]=$3
    await "$3"
    echo "brx $1 ready after $(($(date +%s) - t0)) s" >&2
  }
  has bench && start_bench bench "$SERVE" "$PORT_BRX"
  has bench0 && start_bench bench0 "$SERVE0" "$PORT_BRX0"
  daemon_peak=-
  if has daemon; then
    start_daemon "$T"
    pid[daemon]=$daemon
    port[daemon]=$PORT_DAEMON
    # Nothing has asked it anything yet: the high-water mark is the download and compile.
    read -r _ daemon_peak < <(mem "$daemon")
    maps "$daemon" "daemon once ready"
    echo "brx daemon ready after $daemon_secs s (compile peak VmHWM $daemon_peak MiB)" >&2
  fi
  if has ceiling; then
    taskset -c "$(seq -s, 2 $((1 + T)))" "$CEILING" 127.0.0.1 "$PORT_CEILING" "$T" >"$work/ceiling-$T.log" 2>&1 &
    pid[ceiling]=$!
    pids+=(${pid[ceiling]})
    port[ceiling]=$PORT_CEILING
    await "$PORT_CEILING"
  fi
  if has unbound; then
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
    pid[unbound]=$!
    pids+=(${pid[unbound]})
    port[unbound]=$PORT_UNBOUND
    await "$PORT_UNBOUND"
    echo "unbound ready after $(($(date +%s) - t0)) s" >&2
  fi
  if [ -n "$dm" ]; then
    pid[dnsmasq]=$dm
    port[dnsmasq]=$PORT_DNSMASQ
  fi
  for s in "${!pid[@]}"; do read -r ready[$s] _ < <(mem "${pid[$s]}"); done
  [ -n "$dm" ] && ready[dnsmasq]=$dm_ready

  declare -A q=() ok=() lost=() cpu=()
  for r in $(seq 1 "$ROUNDS"); do
    echo "   round $r" >&2
    for s in $SERVERS; do
      if [ "$s" = daemon0 ] || { [ "$s" = daemon ] && [ "$r" -gt 1 ] && has daemon0; }; then
        # The daemons share one fixed address: the one measured now takes it over.
        other=daemon0
        [ "$s" = daemon0 ] && other=daemon
        stop "${pid[$other]:-}"
        unset "pid[$other]"
        prog=$BRX
        [ "$s" = daemon0 ] && prog=$BRX0
        start_daemon "$T" "$prog"
        pid[$s]=$daemon
        port[$s]=$PORT_DAEMON
      fi
      [ -n "${pid[$s]:-}" ] || continue
      read -r qq ll oo cc < <(perf "${port[$s]}" "$work/q-blocked.txt" NXDOMAIN "${pid[$s]}")
      q[$s-b]+="$qq "
      cpu[$s-b]+="$cc "
      lost[$s-b]+="$ll "
      [ "$oo" = yes ] || ok[$s-b]+="$oo "
    done
    for s in bench bench0 daemon daemon0 unbound; do
      [ -n "${pid[$s]:-}" ] || continue
      has "$s" || continue
      read -r qq ll oo _ < <(perf "${port[$s]}" "$work/q-forwarded.txt" NOERROR "${pid[$s]}")
      q[$s-f]+="$qq "
      lost[$s-f]+="$ll "
      [ "$oo" = yes ] || ok[$s-f]+="$oo "
    done
  done
  # After the load, not before it: what a server keeps once it has served.
  declare -A after=() hwm=()
  for s in "${!pid[@]}"; do read -r after[$s] hwm[$s] < <(mem "${pid[$s]}"); done
  for s in bench daemon; do [ -n "${pid[$s]:-}" ] && maps "${pid[$s]}" "$s after load"; done
  if [ -n "${pid[bench]:-}" ]; then
    stop "${pid[bench]}" INT
    echo "   brx bench counters: $(tail -1 "$work/bench-$T.log")" >&2
  fi
  stop "${pid[bench0]:-}" INT
  stop "${pid[daemon]:-}"
  stop "${pid[daemon0]:-}"
  stop "${pid[ceiling]:-}"
  stop "${pid[unbound]:-}"

  for k in "${!ok[@]}"; do echo "   WRONG RESPONSE CODES $k: ${ok[$k]}" >&2; done
  declare -A b=() f=() c=()
  for s in $SERVERS; do
    c[$s]=$( [ -n "${cpu[$s-b]:-}" ] && echo "${cpu[$s-b]}" | median || true)
    b[$s]=$( [ -n "${q[$s-b]:-}" ] && echo "${q[$s-b]}" | median || true)
    f[$s]=$( [ -n "${q[$s-f]:-}" ] && echo "${q[$s-f]}" | median || true)
  done
  eval "blocked_$T=${b[daemon]:-${b[bench]:-}}"
  col() { [ -n "$1" ] && printf '%.0f' "$1" || echo -; }
  table+=("$(printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s %6s' "$T" blocked \
    "$(col "${b[bench]:-}")" "$(col "${b[daemon]:-}")" "$(col "${b[ceiling]:-}")" "$(col "${b[unbound]:-}")" \
    "$(col "${b[dnsmasq]:-}")" \
    "$(ratio "${b[bench]:-}" "${b[ceiling]:-}")" "$(ratio "${b[daemon]:-}" "${b[ceiling]:-}")" \
    "$(ratio "${b[unbound]:-}" "${b[ceiling]:-}")" "$(ratio "${b[daemon]:-}" "${b[unbound]:-}")" \
    "$(ratio "${b[daemon]:-}" "${b[dnsmasq]:-}")")")
  table+=("$(printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s %6s' "$T" forwarded \
    "$(col "${f[bench]:-}")" "$(col "${f[daemon]:-}")" - "$(col "${f[unbound]:-}")" - \
    - - - "$(ratio "${f[daemon]:-}" "${f[unbound]:-}")" -)")
  # CPU per answer: the ceiling's over the server's is the rate ratio the server would
  # reach on cores of its own.
  cpus+=("$(printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s' "$T" "us/answer" \
    "${c[bench]:--}" "${c[bench0]:--}" "${c[daemon]:--}" "${c[daemon0]:--}" "${c[ceiling]:--}" \
    "$(ratio "${c[ceiling]:-}" "${c[bench]:-}")" "$(ratio "${c[ceiling]:-}" "${c[bench0]:-}")" \
    "$(ratio "${c[ceiling]:-}" "${c[daemon]:-}")" "$(ratio "${c[ceiling]:-}" "${c[daemon0]:-}")")")
  if [ -n "$BASE" ]; then
    base+=("$(printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s' "$T" blocked \
      "$(col "${b[bench]:-}")" "$(col "${b[bench0]:-}")" "$(col "${b[daemon]:-}")" "$(col "${b[daemon0]:-}")" \
      "$(col "${b[ceiling]:-}")" \
      "$(ratio "${b[bench]:-}" "${b[ceiling]:-}")" "$(ratio "${b[bench0]:-}" "${b[ceiling]:-}")" \
      "$(ratio "${b[daemon]:-}" "${b[ceiling]:-}")" "$(ratio "${b[daemon0]:-}" "${b[ceiling]:-}")")")
    base+=("$(printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s' "$T" forwarded \
      "$(col "${f[bench]:-}")" "$(col "${f[bench0]:-}")" "$(col "${f[daemon]:-}")" "$(col "${f[daemon0]:-}")" - \
      - - - -)")
  fi
  for s in $SERVERS; do
    [ -n "${pid[$s]:-}" ] || continue
    extra=
    [ "$s" = daemon ] && extra="  compile peak $daemon_peak"
    memory+=("$(printf '%-3s %-8s MiB VmRSS ready %7s  VmRSS after load %7s  VmHWM %7s%s' \
      "$T" "$s" "${ready[$s]:--}" "${after[$s]:--}" "${hwm[$s]:--}" "$extra")")
  done
  for s in $SERVERS; do
    lostline="   lost% $s: blocked ${lost[$s-b]:-} forwarded ${lost[$s-f]:-}"
    [ -n "${pid[$s]:-}" ] && echo "$lostline" >&2
  done
  unset q ok lost cpu port pid ready after hwm b f c
done
stop "$dm"

echo
echo "$N names; dnsperf -T $CLIENT_THREADS -c $CLIENTS -q $OUTSTANDING, $DUR s a run, median of $ROUNDS interleaved rounds;" \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "q/s: bench = bench_dnsfilter_serve, daemon = brx serve, ceil = the fixed-NXDOMAIN responder"
printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s %6s\n' thr path bench daemon ceil unbound dnsmasq \
  bnch/c dmn/c unb/c dmn/ub dmn/dm
for l in "${table[@]}"; do echo "$l"; done
if [ -n "$BASE" ]; then
  echo "this build against BASE=$BASE (bench0, daemon0), same rounds:"
  printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s\n' thr path bench bench0 daemon daemon0 ceil \
    bnch/c bn0/c dmn/c dm0/c
  for l in "${base[@]}"; do echo "$l"; done
fi
echo "server CPU microseconds per blocked answer (median); ratios: the ceiling's over each (c/x):"
printf '%-3s %-9s %9s %9s %9s %9s %9s  %6s %6s %6s %6s\n' thr path bench bench0 daemon daemon0 ceil \
  c/bnch c/bn0 c/dmn c/dm0
for l in "${cpus[@]}"; do echo "$l"; done
for l in "${memory[@]}"; do echo "$l"; done
if [ -n "${blocked_1:-}" ] && [ -n "${blocked_2:-}" ]; then
  printf 'brx blocked, 2 threads / 1 thread: %.2f\n' "$(echo "$blocked_2 / $blocked_1" | bc -l)"
fi
if [ -n "${blocked_1:-}" ] && [ -n "${blocked_4:-}" ]; then
  printf 'brx blocked, 4 threads / 1 thread: %.2f\n' "$(echo "$blocked_4 / $blocked_1" | bc -l)"
fi
if [ "${HOSTILE:-1}" != 0 ]; then
  echo
  "$HERE/hostile.sh" "$BUILD"
fi
