#!/bin/sh
# DNS rules at scale: `brx serve` on a demo database inside a private mount and network
# namespace; over loopback, one import of BENCH_RULES exact block rules (POST
# /api/dns/rules/import), then once the daemon is quiet again (the feed worker's cycle that the
# import kicked has ended) one unpaged GET /api/dns/rules, a walk of the paged listing
# (?page=P&size=S), the rule export and four unpaged listings at once while another client
# keeps asking small GETs. For each step: the wall time, the reply size and how far the
# daemon's resident set grew above where it stood before the step (its peak, read from VmHWM
# after clearing it).
#
#   sudo bench/api/rules.sh [path/to/brx]     (default: build-release/brx, else build/brx)
#
# Goal: neither the import nor a listing grows the daemon by more than a small multiple of
# what one page or the reply itself holds, and the small GETs stay answered meanwhile.
# Environment: BENCH_RULES (650000), BENCH_PAGE (1000), BENCH_PAGES (20, pages timed).
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
RULES=${BENCH_RULES:-650000}
PAGE=${BENCH_PAGE:-1000}
PAGES=${BENCH_PAGES:-20}
PASSWORD=bench-password-1

die() { echo "bench: $*" >&2; exit 1; }

if [ "${1:-}" = "--inner" ]; then
  BRX=$2
  T=$3
  . "$ROOT/tests/e2e/ns_sandbox.sh"
  MODE=plain  # the figures are the daemon's, not the handshake's
  . "$HERE/serve.sh"
  serve_demo
  TOKEN=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    --data "{\"username\":\"admin\",\"password\":\"$PASSWORD\"}" "$BASE/api/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: brx_session=\([^;]*\).*/\1/p' | tr -d '\r')
  [ -n "$TOKEN" ] || die "login failed"
  COOKIE="Cookie: brx_session=$TOKEN"

  rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$SERVE/status"; }
  peak() { awk '$1 == "VmHWM:" {print $2}' "/proc/$SERVE/status"; }
  # Clears the peak (VmHWM falls back to the current resident set) before a step.
  resetPeak() { echo 5 > "/proc/$SERVE/clear_refs"; }
  mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
  # Returns once the daemon has used no CPU time for two seconds in a row (at most 300 s).
  cpu() { awk '{print $14 + $15}' "/proc/$SERVE/stat"; }
  quiet() {
    deadline=$(( $(date +%s) + 300 ))
    last=$(cpu)
    still=0
    while [ "$still" -lt 4 ]; do
      [ "$(date +%s)" -lt "$deadline" ] || die "the daemon did not come to rest within 300 s"
      sleep 0.5
      now=$(cpu)
      if [ "$now" = "$last" ]; then still=$(( still + 1 )); else still=0; fi
      last=$now
    done
  }
  step() {  # name, then the curl arguments; prints time, bytes and growth
    name=$1
    shift
    before=$(rss)
    resetPeak
    out=$(curl -s -o "$T/reply" -w '%{http_code} %{time_total} %{size_download}' -H "$COOKIE" "$@")
    code=${out%% *}
    rest=${out#* }
    [ "$code" = 200 ] || { head -c 300 "$T/reply" >&2; die "$name answered $code"; }
    printf '%-34s %8.2f s %12s bytes   grew %s (peak %s, resident before %s)\n' "$name" "${rest%% *}" "${rest#* }" \
      "$(mib $(( $(peak) - before )))" "$(mib "$(peak)")" "$(mib "$before")"
  }

  python3 - "$RULES" "$T/import.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
text = "".join("r%06d.io\n" % i for i in range(n))
json.dump({"kind": "block", "match_type": "exact", "text": text}, open(sys.argv[2], "w"))
EOF
  quiet  # the start's own work is not the import's
  echo "== $RULES rules ($(mib $(( $(stat -c %s "$T/import.json") / 1024 ))) of JSON), page size $PAGE"
  step "import" -H 'Content-Type: application/json' --data-binary "@$T/import.json" "$BASE/api/dns/rules/import"
  grep -q "\"added\":$RULES" "$T/reply" || { head -c 300 "$T/reply" >&2; die "the import did not add every rule"; }
  # The import kicks the feed worker, whose cycle runs after the reply: what it takes is its
  # own figure, and the listing below starts once it is over.
  before=$(rss)
  resetPeak
  start=$(date +%s.%N)
  quiet
  printf '%-34s %8.2f s                     grew %s\n' "then until the daemon is quiet" \
    "$(echo "$start $(date +%s.%N)" | awk '{print $2 - $1 - 2}')" "$(mib $(( $(peak) - before )))"
  step "unpaged GET /api/dns/rules" "$BASE/api/dns/rules"
  step "GET ?page=1&size=$PAGE" "$BASE/api/dns/rules?page=1&size=$PAGE"
  LAST=$(( (RULES + PAGE - 1) / PAGE ))
  step "GET ?page=$LAST&size=$PAGE (last)" "$BASE/api/dns/rules?page=$LAST&size=$PAGE"
  before=$(rss)
  resetPeak
  start=$(date +%s.%N)
  p=1
  while [ "$p" -le "$PAGES" ]; do
    curl -s -o /dev/null -H "$COOKIE" "$BASE/api/dns/rules?page=$(( p * LAST / PAGES ))&size=$PAGE"
    p=$(( p + 1 ))
  done
  printf '%-34s %8.3f s each          grew %s\n' "$PAGES pages across the table" \
    "$(echo "$start $(date +%s.%N) $PAGES" | awk '{print ($2 - $1) / $3}')" "$(mib $(( $(peak) - before )))"
  step "GET /api/dns/blocklist?page=$LAST" "$BASE/api/dns/blocklist?page=$(( RULES / 500 ))&size=500"
  step "GET /api/dns/rules/export" "$BASE/api/dns/rules/export?kind=block"
  [ "$(wc -l < "$T/reply")" = "$RULES" ] || die "the export does not hold every rule"

  # Four unpaged listings at once; meanwhile another client asks, one after the other, a
  # GET answered on the I/O thread (/api/me) and one that takes a worker like the listings
  # (a page of the port forwards).
  before=$(rss)
  resetPeak
  start=$(date +%s.%N)
  pids=
  for i in 1 2 3 4; do
    curl -s -o "$T/four$i" -w '%{http_code} %{time_total}\n' -H "$COOKIE" "$BASE/api/dns/rules" > "$T/four$i.out" &
    pids="$pids $!"
  done
  : > "$T/probes"
  running() { for q in $pids; do kill -0 "$q" 2> /dev/null && return 0; done; return 1; }
  while running; do
    for path in /api/me "/api/portforwards?page=1&size=20"; do
      curl -s -o /dev/null --max-time 60 -w "$path %{http_code} %{time_total}\n" -H "$COOKIE" "$BASE$path" >> "$T/probes"
    done
  done
  for q in $pids; do wait "$q"; done
  took=$(echo "$start $(date +%s.%N)" | awk '{print $2 - $1}')
  for i in 1 2 3 4; do
    read -r code secs < "$T/four$i.out"
    [ "$code" = 200 ] || die "listing $i of four answered $code"
    cmp -s "$T/four$i" "$T/four1" || die "listing $i of four differs from the first"
  done
  printf '%-34s %8.2f s %12s bytes each   grew %s\n' "4 unpaged listings at once" "$took" \
    "$(stat -c %s "$T/four1")" "$(mib $(( $(peak) - before )))"
  for path in /api/me "/api/portforwards?page=1&size=20"; do
    awk -v p="$path" '$1 == p {print $2, $3}' "$T/probes" | sort -k2 -n | awk -v p="$path" '
      {n++; if ($1 != 200) bad++; t[n] = $2}
      END {
        if (n == 0) { printf "  %-32s no probe finished meanwhile\n", p; exit }
        printf "  %-32s %d answered meanwhile (%d not 200): median %.3f s, worst %.3f s\n", p, n, bad, t[int((n + 1) / 2)], t[n]
      }'
  done
  rm -f "$T"/four*
  echo "resident at the end $(mib "$(rss)")"
  exit 0
fi

. "$HERE/preflight.sh"
bench_preflight "${1:-}" unshare curl python3
T=$(mktemp -d /tmp/brx-bench-rules.XXXXXX)
trap 'rm -rf "$T"' EXIT
unshare -m -n --propagation private sh "$0" --inner "$BRX" "$T"
