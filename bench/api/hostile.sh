#!/bin/sh
# The management API against hostile clients: `brx serve` on a demo database inside a private
# mount and network namespace, once over plain HTTP and once over TLS, measured over loopback:
# - the daemon's memory (VmRSS now, VmHWM the peak) before and after 32 uploads of 63 MiB to
#   /api/backup/import without a session, with a length and chunked;
# - a fresh GET /api/health (new connection, new handshake): median of 21, idle and while 300
#   idle connections are held;
# - fresh requests during a burst of 10,000 connections from 2,000 addresses (5 each);
# - fresh requests while 16 addresses x 64 connections send POST /api/login bodies at one
#   byte every 2 s (slow_bodies.py);
# - guesses per minute that 40 addresses get against one account, one wrong password every
#   0.5 s, and the owner's time to sign in meanwhile from an address that never failed
#   (guessing.py);
# - sign-in attacks beside the owner (signin_attack.py): 4 addresses x 64 sign-ins at once
#   with made-up names, then 40 addresses guessing the admin's password; the owner's sign-in
#   from a fresh clean address and an admin's apply and confirm, idle and during each, and
#   the attackers' password checks per minute; the daemon's memory at start, right after
#   the attacks and 60 s later;
# - the p99 of GET /api/health and GET /api/me, idle and while 8 clients poll
#   GET /api/connections over a stand-in tracker of 30,000 flows, 28,000 of them the box's
#   own over loopback, the others spread among them (conn_poll.py; the listing is read up to
#   the command runner's 4 MiB, about 18,000 of them).
#
#   sudo bench/api/hostile.sh [path/to/brx]     (default: build-release/brx, else build/brx)
#
# Environment: BENCH_MODES ("plain tls"), BENCH_NO_UPLOADS (set: skip the uploads),
# BENCH_GUESS_SECONDS (120: how long the guessing runs), BENCH_ATTACK_SECONDS (30: each
# sign-in attack), BENCH_POLL_SECONDS (20: the readers' time, idle and while polled).
# Goals: memory before sign-in a small multiple of the login's body limit per connection; a
# fresh TLS request under 10 ms idle and under 20 ms with 300 idle connections; every fresh
# request during the burst and during the slow bodies answered within 100 ms; the owner
# signed in at the first try; during the sign-in attacks the owner's sign-in (also in the
# first 5 s) and the apply and confirm within 2x idle; the readers' p99 while polled within
# 2x idle; memory 60 s after the attacks within 2x the start.
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

die() { echo "bench: $*" >&2; exit 1; }

if [ "${1:-}" = "--inner" ]; then
  BRX=$2
  T=$3
  MODE=$4  # plain | tls
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  . "$HERE/serve.sh"
  PASSWORD=hostile-bench-pw
  # The tracker's listing: the real one, or the stand-in's flows once they are written.
  REAL_CONNTRACK=$(command -v conntrack || echo false)
  cat > "$T/bin/conntrack" <<EOS
#!/bin/sh
if [ "\$1" = "-L" ] && [ -e "$T/flows.txt" ]; then
  cat "$T/flows.txt"
  echo "conntrack v1.4.7 (conntrack-tools): 30000 flow entries have been shown." >&2
  exit 0
fi
exec $REAL_CONNTRACK "\$@"
EOS
  chmod 755 "$T/bin/conntrack"
  serve_demo
  mem() { awk '/^VmRSS|^VmHWM/ {printf "%s %d MiB  ", $1, $2 / 1024}' "/proc/$SERVE/status"; echo; }
  fresh() {  # median of 21 fresh requests and of their time from the handshake's end to the reply, in ms
    for i in $(seq 21); do
      curl -ks -o /dev/null -w '%{time_total} %{time_appconnect} %{time_connect}\n' --max-time 10 "$BASE/api/health"
    done > "$T/fresh.out"
    total=$(awk '{print $1}' "$T/fresh.out" | sort -n | sed -n 11p)
    after=$(awk '{print $1 - ($2 > 0 ? $2 : $3)}' "$T/fresh.out" | sort -n | sed -n 11p)
    echo "$total $after" | awk '{printf "%.1f ms (after the handshake %.1f ms)", $1 * 1000, $2 * 1000}'
  }
  echo "== $MODE ($BASE)"
  if [ -z "${BENCH_NO_UPLOADS:-}" ]; then
    echo "memory at start: $(mem)"
    python3 "$HERE/upload.py" "$SCHEME" 127.0.0.1 "$PORT" /api/backup/import 32 63
    echo "memory after:    $(mem)"
    python3 "$HERE/upload.py" "$SCHEME" 127.0.0.1 "$PORT" /api/backup/import 32 63 chunked
    echo "memory after:    $(mem)"
  fi

  echo "fresh GET /api/health, idle: $(fresh)"
  python3 "$HERE/idle_conns.py" "$SCHEME" 127.0.0.1 "$PORT" 300 > "$T/idle.out" 2>&1 &
  HOLDER=$!
  until grep -q '^holding' "$T/idle.out" 2> /dev/null; do
    kill -0 "$HOLDER" 2> /dev/null || { cat "$T/idle.out" >&2; die "idle connection holder failed"; }
    sleep 0.1
  done
  echo "fresh GET /api/health, 300 idle connections held: $(fresh)"
  kill "$HOLDER" 2> /dev/null || true
  wait "$HOLDER" 2> /dev/null || true

  python3 "$HERE/burst.py" "$SCHEME" 127.0.0.1 "$PORT" /api/health 10000 5 10
  python3 "$HERE/slow_bodies.py" "$SCHEME" 127.0.0.1 "$PORT" 16 64 50
  python3 "$HERE/guessing.py" "$SCHEME" 127.0.0.1 "$PORT" admin "$PASSWORD" "${BENCH_GUESS_SECONDS:-120}"

  echo "memory before the sign-in attacks: $(mem)"
  for attack in madeup guess; do
    python3 "$HERE/signin_attack.py" "$SCHEME" 127.0.0.1 "$PORT" admin "$PASSWORD" "$attack" "${BENCH_ATTACK_SECONDS:-30}"
  done
  echo "memory after the sign-in attacks: $(mem)"
  sleep 60
  echo "memory 60 s later: $(mem)"

  awk 'BEGIN {
    for (i = 0; i < 30000; i++) {
      if (i % 15) { s = "127.0.0.1"; d = "127.0.0.1"; dp = 5353 } else { s = "192.168.1." (i % 200 + 2); d = "93.184.216.34"; dp = 443 }
      printf "ipv4     2 udp      17 29 src=%s dst=%s sport=%d dport=%d packets=1 bytes=70 src=%s dst=%s sport=%d dport=%d packets=1 bytes=130 mark=0 use=1\n", s, d, 10000 + i % 50000, dp, d, s, dp, 10000 + i % 50000
    }
  }' > "$T/flows.txt"
  python3 "$HERE/conn_poll.py" "$SCHEME" 127.0.0.1 "$PORT" admin "$PASSWORD" 8 "${BENCH_POLL_SECONDS:-20}"
  exit 0
fi

. "$HERE/preflight.sh"
bench_preflight "${1:-}" unshare curl python3
for MODE in ${BENCH_MODES:-plain tls}; do
  T=$(mktemp -d /tmp/brx-bench-hostile.XXXXXX)
  unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T" "$MODE" || echo "bench: $MODE round failed"
  rm -rf "$T"
done
