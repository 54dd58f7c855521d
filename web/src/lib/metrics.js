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

// New automatic blocks per step: the rise of the sampled automatic-block count between
// successive samples (a manual block is no attack event).
export function blockEvents(rows) {
  const s = samples(rows)
  const out = []
  for (let i = 1; i < s.length; i++) {
    const rise = s[i].blocks - s[i - 1].blocks
    out.push({
      t: s[i].t,
      count: Number.isFinite(rise) && rise > 0 ? rise : 0,
      total: Number.isFinite(s[i].blocks) ? s[i].blocks : 0,
    })
  }
  return out
}

// The throughput chart's full height in Mbit/s: never under 1, so a trickle stays a trickle
// at the foot of the chart instead of a full-height spike.
export const chartMax = (series) => Math.max(1, ...series.map((r) => Math.max(r.down, r.up)))

// A rate under the smallest figure shown is said as such, never as a bare 0.00.
export function fmtMbps(v) {
  if (!Number.isFinite(v)) return '—'
  if (v > 0 && v < 0.01) return '<0.01'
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
