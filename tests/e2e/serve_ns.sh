#!/bin/sh
# Sets up a private mount and network namespace, then becomes the real `brx serve` (same
# process, so the test can signal it). Started by serve_ns_test as:
#   unshare -m -n --propagation private sh serve_ns.sh BRX TMPDIR [break-check] [hold-netns] [peers]
# break-check: `nft -c` fails in this run. hold-netns: a sleeping process keeps the network
# namespace after brx has ended (its pid in TMPDIR/netns-holder.pid), for a look at the
# ruleset it left. peers: the far ends of wan0 and lan0 each in a namespace of their own, as
# a host on the WAN (203.0.113.2) and one on the LAN (10.10.0.50) of the demo intent; a
# sleeping process keeps each (TMPDIR/wanpeer.pid, lanpeer.pid), and a stand-in for sshd
# listens on port 22 (TMPDIR/sshd.pid). A database already in TMPDIR is served as it is (a
# second start).
# Everything it writes lands in TMPDIR, in tmpfs/overlay mounts, or in the namespace.
set -eu
BRX=$1
T=$2
shift 2
has() {
  case " $MODES " in *" $1 "*) return 0 ;; esac
  return 1
}
MODES="$*"
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -f "$T/break-check"
if has break-check; then touch "$T/break-check"; fi
. "$(dirname "$0")/ns_sandbox.sh"
if has hold-netns; then
  sleep infinity &
  echo $! > "$T/netns-holder.pid"
fi

if has peers; then
  for side in wan lan; do
    ip netns add "${side}peer"
    ip link set "${side}p" netns "${side}peer"
    ip netns exec "${side}peer" sleep infinity &
    echo $! > "$T/${side}peer.pid"
  done
  ip netns exec wanpeer sh -c 'ip link set lo up && ip addr add 203.0.113.2/24 dev wanp && ip link set wanp up'
  ip netns exec lanpeer sh -c 'ip link set lo up && ip addr add 10.10.0.50/24 dev lanp && ip link set lanp up'
  python3 -c 'import socket
s = socket.create_server(("0.0.0.0", 22))
while True:
    c, _ = s.accept()
    c.sendall(b"SSH-2.0-standin\r\n")
    c.close()' &
  echo $! > "$T/sshd.pid"
fi

DB="$T/intent.db"
if [ ! -e "$DB" ]; then
  "$BRX" seed-demo --db "$DB" > "$T/seed.out" 2>&1 || fail "seed-demo: $(cat "$T/seed.out")"
fi
exec "$BRX" serve --db "$DB" --data "$T/data" 2> "$T/serve.err"
