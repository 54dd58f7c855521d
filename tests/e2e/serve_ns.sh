#!/bin/sh
# Sets up a private mount and network namespace, then becomes the real `brx serve` (same
# process, so the test can signal it). Started by serve_ns_test as:
#   unshare -m -n --propagation private sh serve_ns.sh BRX TMPDIR [break-check]
# Everything it writes lands in TMPDIR, in tmpfs/overlay mounts, or in the namespace.
set -eu
BRX=$1
T=$2
MODE=${3:-}
fail() { echo "FAIL: $*" >&2; exit 1; }

# /etc and /run become private copies; /var/lib/brx (or all of /var/lib when it is missing,
# so nothing is created on the real disk) is an empty tmpfs.
mkdir -p "$T/ovl"
mount -t tmpfs tmpfs "$T/ovl"
mkdir -p "$T/ovl/etc-up" "$T/ovl/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/ovl/etc-up,workdir=$T/ovl/etc-work" /etc
mount -t tmpfs tmpfs /run
if [ -d /var/lib/brx ]; then
  mount -t tmpfs tmpfs /var/lib/brx
else
  mount -t tmpfs tmpfs /var/lib
  mkdir -p /var/lib/brx
fi

# Stand-ins for the service manager, module loader, WireGuard tool and sysctl (some
# kernel settings are not per namespace); nft is real unless the check is to be broken.
mkdir -p "$T/bin"
for p in systemctl modprobe wg sysctl; do
  printf '#!/bin/sh\necho "%s $*" >> %s/standins.log\nexit 0\n' "$p" "$T" > "$T/bin/$p"
  chmod 755 "$T/bin/$p"
done
if [ "$MODE" = "break-check" ]; then
  REAL_NFT=$(command -v nft)
  cat > "$T/bin/nft" <<EOS
#!/bin/sh
if [ "\$1" = "-c" ]; then
  echo "Error: syntax error, unexpected junk" >&2
  exit 1
fi
exec $REAL_NFT "\$@"
EOS
  chmod 755 "$T/bin/nft"
fi
export PATH="$T/bin:$PATH"

ip link set lo up
ip link add wan0 type veth peer name wanp
ip link add lan0 type veth peer name lanp

DB="$T/intent.db"
"$BRX" seed-demo --db "$DB" > "$T/seed.out" 2>&1 || fail "seed-demo: $(cat "$T/seed.out")"
exec "$BRX" serve --db "$DB" --data "$T/data" 2> "$T/serve.err"
