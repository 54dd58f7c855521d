#!/bin/sh
# The installed brx on a real systemd: a Debian root filesystem booted with systemd-nspawn.
#   boot.sh prepare BUILD T        T/root: the cached root filesystem (rootfs.sh) copied, brx
#                                  installed from BUILD by `cmake --install --prefix /usr`,
#                                  enabled, the admin password set, ifupdown configured
#   boot.sh boot T NAME [REFUSE]   one boot of T/root, run inside `unshare -m -n`; what it saw
#                                  lands in T/NAME. With REFUSE, an nft in front of the real
#                                  one refuses every ruleset that holds that text.
# The container runs in a network namespace of this one, made before it so that watch.py
# sees its addresses, forwarding and ruleset from the first moment; its peers (the LAN
# client and the WAN side) live in this namespace, /run is a tmpfs of its own and the cgroup
# is one this script makes and removes.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
PASSWORD=boot-test-admin-password
LAN_ADDR=192.168.77.1
LAN_PEER=192.168.77.2
WAN_ADDR=198.51.100.2
WAN_PEER=198.51.100.1
# brx must be ready within 10 s of the container's start; a boot is given twice that (then
# as long again to finish) before what it shows is taken.
READY_WAIT=${BRX_BOOT_READY_WAIT:-20}
fail() { echo "FAIL: $*" >&2; exit 1; }

prepare() {
  build=$1 T=$2
  rootfs=$("$HERE/rootfs.sh") || fail "no root filesystem"
  root=$T/root
  cp -a "$rootfs" "$root"
  DESTDIR=$root cmake --install "$build" --prefix /usr > "$T/install.log" 2>&1 || fail "cmake --install: $(cat "$T/install.log")"
  chroot "$root" systemctl enable brx > "$T/enable.log" 2>&1 || fail "systemctl enable brx: $(cat "$T/enable.log")"
  echo "$PASSWORD" | chroot "$root" brx set-password --user admin --role admin > "$T/password.log" 2>&1 ||
    fail "brx set-password: $(cat "$T/password.log")"
  cat > "$root/etc/network/interfaces" <<EOI
auto lo
iface lo inet loopback

auto wan0
iface wan0 inet static
    address $WAN_ADDR/24

auto lan0
iface lan0 inet static
    address $LAN_ADDR/24
EOI
  echo box > "$root/etc/hostname"
}

# Runs a command inside the booted container.
in_box() { nsenter -t "$leader" -m -u -i -n -p -r -w "$@"; }

# Seconds since the epoch with their fraction, for the limits of the waits below.
now() { cut -d' ' -f1 /proc/uptime; }
# A process that is there and not yet a zombie (this shell reaps its children only at wait).
running() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat")" != Z ]; }
before() { awk -v a="$(now)" -v b="$1" 'BEGIN { exit !(a < b) }'; }
after_start() { awk -v s="$start" -v d="$1" 'BEGIN { print s + d }'; }

cleanup() {
  if [ -n "${nspawn:-}" ]; then kill -KILL "$nspawn" 2>/dev/null || true; wait "$nspawn" 2>/dev/null || true; fi
  # The container outlives a killed systemd-nspawn; its init taken, its PID namespace goes.
  if [ -n "${leader:-}" ] && running "$leader"; then kill -KILL "$leader" 2>/dev/null || true; fi
  if [ -n "${leader:-}" ]; then
    until ! running "$leader"; do sleep 0.05; done
  fi
  if [ -n "${watcher:-}" ]; then kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; fi
  for home in ${cgs:-}; do
    echo $$ > "$home/cgroup.procs" 2>/dev/null || true
    # Deepest first: what systemd made inside, then the cgroup itself.
    find "$home/$cg_name" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  done
  if [ -n "${refuse_nft:-}" ]; then rm -f "$refuse_nft"; fi
}

boot() {
  T=$1 NAME=$2 REFUSE=${3:-}
  root=$T/root
  out=$T/$NAME
  mkdir -p "$out"
  trap cleanup EXIT

  mount -t tmpfs tmpfs /run
  mount -o remount,bind,ro /sys
  ip link set lo up
  ip netns add box
  ip link add wan0 type veth peer name wanp
  ip link add lan0 type veth peer name lanp
  ip link set wan0 netns box
  ip link set lan0 netns box
  ip addr add "$WAN_PEER/24" dev wanp
  ip addr add "$LAN_PEER/24" dev lanp
  ip link set wanp up
  ip link set lanp up
  # A new namespace may take the machine's forwarding; the box starts with it off.
  nsenter --net=/run/netns/box sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward'

  if [ -n "$REFUSE" ]; then
    refuse_nft=$root/usr/local/sbin/nft
    cat > "$refuse_nft" <<EON
#!/bin/sh
for a in "\$@"; do
  if [ -f "\$a" ] && grep -qF -- '$REFUSE' "\$a"; then
    echo "Error: Could not process rule: Operation not supported" >&2
    exit 1
  fi
done
exec /usr/sbin/nft "\$@"
EON
    chmod 755 "$refuse_nft"
  fi

  # A cgroup of its own for the container's systemd to manage, in each hierarchy systemd
  # uses: the unified one (all of /sys/fs/cgroup, or /sys/fs/cgroup/unified beside the v1
  # ones) and the v1 name=systemd one.
  cg_name=brx-boot-$$-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
  cgs=
  for h in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [ -f "$h/cgroup.procs" ] || continue
    case $h in */systemd) sel='[0-9]*:name=systemd:' ;; *) sel='0::' ;; esac
    home=$h$(sed -n "s|^$sel||p" /proc/self/cgroup)
    mkdir "$home/$cg_name"
    cgs="$cgs $home"
    echo $$ > "$home/$cg_name/cgroup.procs"
  done
  [ -n "$cgs" ] || fail "no cgroup hierarchy"

  nsenter --net=/run/netns/box python3 "$HERE/watch.py" "$out/watch.log" > "$out/watch.out" 2>&1 &
  watcher=$!
  until grep -q watching "$out/watch.out" 2>/dev/null; do
    running "$watcher" || fail "watch.py: $(cat "$out/watch.out")"
    sleep 0.01
  done

  start=$(now)
  # The container is given the network namespace with the rights --private-network would
  # give: CAP_NET_ADMIN and /proc/sys/net writable.
  SYSTEMD_NSPAWN_API_VFS_WRITABLE=network systemd-nspawn -q -b -D "$root" --keep-unit --register=no \
    --link-journal=no --network-namespace-path=/run/netns/box --capability=CAP_NET_ADMIN \
    --console=read-only > "$out/console.log" 2>&1 &
  nspawn=$!

  # The container's init: the child of systemd-nspawn that is PID 1 of its own namespace.
  leader=
  limit=$(after_start 30)
  while [ -z "$leader" ]; do
    running "$nspawn" || fail "systemd-nspawn ended: $(tail -n 20 "$out/console.log")"
    before "$limit" || fail "no container init after 30 s: $(tail -n 20 "$out/console.log")"
    for c in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
      grep -Eq '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$c/status" 2>/dev/null && leader=$c
    done
    [ -n "$leader" ] || sleep 0.05
  done
  until [ -S "/proc/$leader/root/run/systemd/private" ]; do
    before "$limit" || fail "the container's systemd never listened: $(tail -n 20 "$out/console.log")"
    sleep 0.05
  done

  # brx active (ready: it is Type=notify), failed, or the time is up.
  limit=$(after_start "$READY_WAIT")
  while before "$limit"; do
    st=$(in_box systemctl show brx -P ActiveState 2>/dev/null || true)
    [ "$st" = active ] || [ "$st" = failed ] && break
    sleep 0.1
  done
  # The rest of the boot, so that ifupdown has done its part before the ruleset is read.
  timeout "$READY_WAIT" nsenter -t "$leader" -m -u -i -n -p -r -w systemctl is-system-running --wait > "$out/system.txt" 2>&1 || true

  in_box systemctl show brx -p ActiveState -p SubState -p ActiveEnterTimestampMonotonic -p ExecMainStatus -p NRestarts > "$out/brx.txt"
  in_box systemctl --failed --no-legend --plain > "$out/failed.txt" 2>&1 || true
  in_box systemctl show -p UserspaceTimestampMonotonic >> "$out/brx.txt"
  in_box journalctl -b --no-pager -o short-monotonic > "$out/journal.txt" 2>&1 || true
  in_box journalctl -b -u brx -p warning --no-pager -o cat > "$out/warnings.txt" 2>&1 || true
  in_box journalctl -b -u brx -p err --no-pager -o cat > "$out/errors.txt" 2>&1 || true
  in_box journalctl -b -u brx -p crit --no-pager -o cat > "$out/criticals.txt" 2>&1 || true
  nsenter --net=/run/netns/box nft -s list ruleset > "$out/ruleset.txt" 2>&1 || true
  curl -sk -o "$out/login.body" -w '%{http_code}\n' -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$PASSWORD\"}" --max-time 20 "https://$LAN_ADDR/api/login" > "$out/login.txt" 2>&1 || true
  timeout 20 openssl s_client -connect "$LAN_ADDR:443" < /dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 > "$out/cert.txt" 2>&1 || true

  # SIGTERM makes systemd-nspawn ask the container's systemd to shut down.
  kill -TERM "$nspawn"
  limit=$(awk -v n="$(now)" 'BEGIN { print n + 60 }')
  while running "$nspawn" && before "$limit"; do sleep 0.1; done
  if running "$nspawn"; then
    echo "the container did not stop within 60 s" > "$out/stop.txt"
    kill -KILL "$leader" "$nspawn" 2>/dev/null || true
  fi
  wait "$nspawn" || true
  nspawn=
  until ! running "$leader"; do sleep 0.05; done
  leader=
  sqlite3 "$root/var/lib/brx/intent.db" "SELECT public_key FROM vpn_identity WHERE id=1" > "$out/wg.txt" 2>&1 || true
  echo "booted $start" > "$out/done"
}

case ${1:-} in
  prepare) shift; prepare "$@" ;;
  boot) shift; boot "$@" ;;
  *) fail "usage: boot.sh prepare BUILD T | boot T NAME [REFUSE]" ;;
esac
