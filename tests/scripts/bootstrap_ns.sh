#!/bin/sh
# Runs scripts/bootstrap against a pretend machine, inside `unshare -m -n`: /usr/sbin is an
# overlay and /run a tmpfs that says systemd runs; apt-get, systemctl, node and npm are
# stand-ins. The service manager's units live in $T/units ("name state" lines); apt-get's
# install enables unbound.service as a maintainer script would, and starts it unless
# policy-rc.d answers 101. Afterwards the script's exit status is in $T/rc and a
# policy-rc.d left behind in $T/policy-after.
#   unshare -m -n --propagation private sh bootstrap_ns.sh T SOURCE_DIR
# $T/own-policy, when there, is put down as the machine's own policy-rc.d first; $T/apt-fails
# makes the install fail.
set -eu
T=$1
SRC=$2
mkdir -p "$T/ovl"
mount -t tmpfs tmpfs "$T/ovl"
mkdir -p "$T/ovl/up" "$T/ovl/work"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$T/ovl/up,workdir=$T/ovl/work" /usr/sbin
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
rm -f /usr/sbin/policy-rc.d
if [ -e "$T/own-policy" ]; then
  cp "$T/own-policy" /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
fi

mkdir -p "$T/bin"
cat > "$T/bin/systemctl" <<EOS
#!/bin/sh
echo "systemctl \$*" >> "$T/systemctl.log"
case \$1 in
  list-unit-files) awk '\$2 == "enabled" { print \$1 " enabled enabled" }' "$T/units" ;;
  disable)
    for u in "\$@"; do
      case \$u in -*|disable) ;; *) sed -i "s/^\$u\\(\\.service\\)\\? .*/\$u\\1 disabled/" "$T/units" ;; esac
    done ;;
esac
exit 0
EOS
cat > "$T/bin/apt-get" <<EOS
#!/bin/sh
[ "\$1" = install ] || exit 0
rc=0
if [ -x /usr/sbin/policy-rc.d ]; then /usr/sbin/policy-rc.d unbound.service start || rc=\$?; fi
grep -q '^unbound.service ' "$T/units" || echo "unbound.service enabled" >> "$T/units"
[ "\$rc" = 101 ] || echo unbound.service >> "$T/started"
[ ! -e "$T/apt-fails" ] || exit 100
exit 0
EOS
printf '#!/bin/sh\nexit 0\n' > "$T/bin/node"
printf '#!/bin/sh\necho 9.2.0\n' > "$T/bin/npm"
chmod 755 "$T/bin/"*
export PATH="$T/bin:$PATH"

rc=0
bash "$SRC/scripts/bootstrap" > "$T/bootstrap.out" 2>&1 || rc=$?
echo "$rc" > "$T/rc"
if [ -e /usr/sbin/policy-rc.d ]; then cp /usr/sbin/policy-rc.d "$T/policy-after"; fi
