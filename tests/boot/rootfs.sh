#!/usr/bin/env bash
# Prints the path of a minimal Debian 12 root filesystem for the boot test, made with
# debootstrap from the mirror this machine's apt uses. It is made once per machine and
# package list and kept under a cache directory (BRX_BOOT_CACHE, /var/tmp/brx-boot-cache by
# default), since debootstrap takes minutes; callers copy it, never change it. Runs that
# start together wait for one debootstrap.
set -euo pipefail

suite=bookworm
# The appliance's own packages: an init, the network set-up Debian boots with, the programs
# brx drives, and the shared libraries the built program links.
packages=(
  systemd-sysv dbus ifupdown openssh-server unbound
  nftables iproute2 wireguard-tools procps kmod conntrack
  libsqlite3-0 libcurl4 libssl3 libargon2-1 libre2-9 libfmt9 libmnl0 libsystemd0
)

# The first Debian archive of the suite named in /etc/apt: a deb822 .sources file or a
# one-line sources.list entry.
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v s="$suite" '
      /^[ \t]*$/ { if (u != "" && ok) exit; u = ""; ok = 0; next }
      tolower($1) == "uris:" { u = $2 }
      tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == s) ok = 1 }
      END { if (u != "" && ok) print u }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) while ($i !~ /\]$/) i++; if ($2 ~ /^\[/) i++; if ($(i + 1) == s) print $i }' "$f"
  done
}
url=$(mirror | head -n 1)
url=${url:-http://deb.debian.org/debian}

cache=${BRX_BOOT_CACHE:-/var/tmp/brx-boot-cache}
key=$(printf '%s\n' "$suite" "$url" "${packages[@]}" | sha256sum | cut -c1-16)
dir=$cache/$suite-$key
mkdir -p "$cache"
exec 9>"$dir.lock"
flock 9
if [ ! -e "$dir/rootfs/usr/lib/systemd/systemd" ]; then
  command -v debootstrap >/dev/null || { echo "rootfs: debootstrap is missing" >&2; exit 1; }
  rm -rf "$dir"
  work=$dir.part
  rm -rf "$work"
  mkdir -p "$work"
  include=$(IFS=,; echo "${packages[*]}")
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$work/rootfs" "$url" >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    [ -f "$work/rootfs/debootstrap/debootstrap.log" ] && tail -n 30 "$work/rootfs/debootstrap/debootstrap.log" >&2
    echo "rootfs: debootstrap of $suite from $url failed" >&2
    exit 1
  fi
  rm -rf "$work/rootfs/var/cache/apt/archives/"*.deb
  mv "$work" "$dir"
fi
echo "$dir/rootfs"
