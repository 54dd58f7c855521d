# Sourced by the benches before they enter their namespace: root, the brx program (the
# first argument, else build-release/brx, else build/brx, made absolute as BRX) and the
# programs named. Needs ROOT and die.
bench_preflight() {
  local arg=$1 b p
  shift
  [ "$(id -u)" = 0 ] || die "needs root (unshare)"
  BRX=$arg
  if [ -z "$BRX" ]; then
    for b in "$ROOT/build-release/brx" "$ROOT/build/brx"; do [ -x "$b" ] && BRX=$b && break; done
  fi
  [ -n "$BRX" ] && [ -x "$BRX" ] || die "no brx program (build it, or name it as the first argument)"
  BRX=$(cd "$(dirname "$BRX")" && pwd)/$(basename "$BRX")
  for p in "$@"; do command -v "$p" > /dev/null || die "$p is missing"; done
}
