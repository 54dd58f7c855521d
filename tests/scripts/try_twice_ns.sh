#!/bin/sh
# Two scripts/try started at the same moment, inside `unshare -m -n` (their veth pair, /30 and
# lock are this namespace's: /run is a tmpfs here). Waits until each has either printed its
# console or ended, asks the console of the one that is up, then stops it with SIGTERM.
#   unshare -m -n --propagation private sh try_twice_ns.sh T BRX SOURCE_DIR
# Leaves in T: a.out/b.out (each try's output), a.rc/b.rc (its exit status), answered ("yes"
# when the console that was up answered), pair-left ("yes" when brxtry0 outlived the stop).
set -eu
T=$1
BRX=$2
SRC=$3
mount -t tmpfs tmpfs /run
ip link set lo up
for x in a b; do
  ( rc=0
    sh -c 'echo $$ > "$1"; exec sh "$2" "$3"' _ "$T/$x.pid" "$SRC/scripts/try" "$BRX" > "$T/$x.out" 2>&1 || rc=$?
    echo "$rc" > "$T/$x.rc" ) &
done
up=
for x in a b; do
  until [ -e "$T/$x.rc" ]; do
    if grep -q '^  console ' "$T/$x.out" 2> /dev/null; then
      up="$up $x"
      break
    fi
    sleep 0.1
  done
done
echo no > "$T/answered"
for x in $up; do
  url=$(sed -n 's/^  console *//p' "$T/$x.out")
  if curl -ks -o /dev/null --max-time 10 "$url"; then echo yes > "$T/answered"; fi
  kill -TERM "$(cat "$T/$x.pid")"
done
wait
if ip link show brxtry0 > /dev/null 2>&1; then echo yes > "$T/pair-left"; else echo no > "$T/pair-left"; fi
