# Sourced by the end-to-end scripts, already inside `unshare -m -n`, with T set to the test's
# temporary directory. Afterwards nothing the program writes can reach this machine:
# - /etc is an overlay and /run a tmpfs; /var/lib/brx (or all of /var/lib when brx has no
#   folder there, so that nothing is created on the real disk) is an empty tmpfs;
# - systemctl, modprobe, wg and sysctl are stand-ins that only log their arguments (some kernel
#   settings are global, not per namespace, so the real sysctl would change this machine);
# - nft is the real one, except that `nft -c` fails while "$T/break-check" exists;
# - wan0 and lan0 are veth devices of the private network namespace.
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

mkdir -p "$T/bin"
for p in systemctl modprobe wg sysctl; do
  printf '#!/bin/sh\necho "%s $*" >> %s/standins.log\nexit 0\n' "$p" "$T" > "$T/bin/$p"
  chmod 755 "$T/bin/$p"
done
REAL_NFT=$(command -v nft)
cat > "$T/bin/nft" <<EOS
#!/bin/sh
if [ "\$1" = "-c" ] && [ -e "$T/break-check" ]; then
  echo "Error: syntax error, unexpected junk" >&2
  exit 1
fi
exec $REAL_NFT "\$@"
EOS
chmod 755 "$T/bin/nft"
export PATH="$T/bin:$PATH"

ip link set lo up
ip link add wan0 type veth peer name wanp
ip link add lan0 type veth peer name lanp
