// The dashboard's figures from the sampler's raw rows ({ts, rx, tx, conntrack, autoblocks},
// cumulative WAN byte counters, newest first): rates between successive samples.
import { parseUTC } from './format.js'

// Oldest first, each row with its time in ms; rows without a readable time are left out.
export function samples(rows) {
  return (Array.isArray(rows) ? rows : [])
    .map((r) => ({
      t: parseUTC(r?.ts)?.getTime(),
      rx: Number(r?.rx),
      tx: Number(r?.tx),
      blocks: Number(r?.autoblocks),
    }))
    .filter((r) => Number.isFinite(r.t))
    .sort((a, b) => a.t - b.t)
}

// Mbit/s down and up between each pair of successive samples. A counter that went back (the
// interface came up again) gives no rate for that step rather than a huge or negative one.
export function rates(rows) {
  const s = samples(rows)
  const out = []
  for (let i = 1; i < s.length; i++) {
    const a = s[i - 1],
      b = s[i]
    const dt = (b.t - a.t) / 1000
    if (!(dt > 0)) continue
    const down = b.rx - a.rx,
      up = b.tx - a.tx
    if (!(down >= 0) || !(up >= 0)) continue
    out.push({ t: b.t, down: (down * 8) / dt / 1e6, up: (up * 8) / dt / 1e6 })
  }
  return out
}

// Attack events per step: the automatic blocks (blocked rows of source "auto", by their
// created time) made between successive samples. The samples' own count takes in manual
// blocks too, so it is not used here.
export function blockEvents(rows, blocked) {
  const s = samples(rows)
  const made = (Array.isArray(blocked) ? blocked : [])
    .filter((b) => b?.source === 'auto')
    .map((b) => parseUTC(b.created_utc)?.getTime())
    .filter(Number.isFinite)
  const out = []
  for (let i = 1; i < s.length; i++) {
    const from = s[i - 1].t,
      to = s[i].t
    out.push({ t: to, count: made.filter((t) => t > from && t <= to).length })
  }
  return out
}

export function fmtMbps(v) {
  if (!Number.isFinite(v)) return '—'
  if (v >= 100) return String(Math.round(v))
  if (v >= 10) return v.toFixed(1)
  return v.toFixed(2)
}

// Polyline points of values on a w x h chart scaled to max (at least 1e-9 so all zeros sit
// on the base line).
export function linePoints(values, max, w = 520, h = 140) {
  const n = values.length
  const m = max > 0 ? max : 1e-9
  return values
    .map(
      (v, i) =>
        `${(n === 1 ? w : (i / (n - 1)) * w).toFixed(1)},${(h - 2 - (Math.max(0, v) / m) * (h - 8)).toFixed(1)}`,
    )
    .join(' ')
}
