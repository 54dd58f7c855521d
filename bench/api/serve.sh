# Sourced by the API benches inside their namespace: `brx serve` on a demo database in $T,
# then BASE is the listener's address once it answers. Needs BRX, T and die; MODE is plain
# (a lone key, an operator's half pair left alone, so the listener serves plain HTTP) or
# tls; PASSWORD, when set, becomes the admin's.
serve_demo() {
  "$BRX" seed-demo --db "$T/intent.db" > /dev/null
  if [ -n "${PASSWORD:-}" ]; then
    echo "$PASSWORD" | "$BRX" set-password --db "$T/intent.db" --user admin > /dev/null
  fi
  mkdir -p "$T/data"
  if [ "$MODE" = plain ]; then
    mkdir -m 700 "$T/data/tls"
    : > "$T/data/tls/key.pem"
  fi
  ulimit -n 65536 2> /dev/null || ulimit -n "$(ulimit -Hn)"
  "$BRX" serve --db "$T/intent.db" --data "$T/data" 2> "$T/serve.log" &
  SERVE=$!
  trap 'kill -TERM $SERVE 2>/dev/null; wait $SERVE 2>/dev/null || true' EXIT
  deadline=$(( $(date +%s) + 60 ))
  PORT=
  while [ -z "$PORT" ]; do
    kill -0 "$SERVE" 2> /dev/null || { cat "$T/serve.log" >&2; die "brx serve ended early"; }
    [ "$(date +%s)" -lt "$deadline" ] || { cat "$T/serve.log" >&2; die "no listener within 60 s"; }
    PORT=$(sed -n 's/.*API (lan) listening on :\([0-9]*\).*/\1/p' "$T/serve.log" | tail -n 1)
    [ -n "$PORT" ] || sleep 0.2
  done
  SCHEME=http
  grep -q "listening on :$PORT (TLS)" "$T/serve.log" && SCHEME=https
  [ "$MODE" = tls ] && [ "$SCHEME" != https ] && die "the listener serves plain HTTP; no TLS pair was made"
  [ "$MODE" = plain ] && [ "$SCHEME" != http ] && die "the listener serves TLS in the plain round"
  BASE="$SCHEME://127.0.0.1:$PORT"
  until curl -ks -o /dev/null --max-time 2 "$BASE/api/health"; do
    [ "$(date +%s)" -lt "$deadline" ] || die "$BASE does not answer"
    sleep 0.2
  done
}
