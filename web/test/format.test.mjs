import { test } from 'node:test'
import assert from 'node:assert/strict'
import { fmtTime, fmtClock, fmtRelative, fmtCountdown, fmtBytes, fmtCount, orDash, markLetter, countOf } from '../src/lib/format.js'

test('UTC times show in IST, with or without a zone', () => {
  const cases = [
    ['2026-01-05T10:00:00Z', '05 Jan 2026, 15:30:00 IST'],
    ['2026-01-05T10:00:00', '05 Jan 2026, 15:30:00 IST'],
    ['2026-01-05 10:00:00', '05 Jan 2026, 15:30:00 IST'],
    ['2026-01-05T10:00:00+05:30', '05 Jan 2026, 10:00:00 IST'],
    ['2026-12-31T20:00:00Z', '01 Jan 2027, 01:30:00 IST'],
    ['', '—'], [null, '—'], ['not a time', '—'],
  ]
  for (const [input, want] of cases) assert.equal(fmtTime(input), want, String(input))
  assert.equal(fmtClock('2026-01-05T18:29:59Z'), '23:59:59')
  assert.equal(fmtClock('garbage'), '—')
})

test('relative distances', () => {
  const now = Date.parse('2026-01-05T10:00:00Z')
  const cases = [
    ['2026-01-05T09:59:30Z', '<1m ago'],
    ['2026-01-05T10:00:30Z', 'in <1m'],
    ['2026-01-05T09:15:00Z', '45m ago'],
    ['2026-01-05T12:05:00Z', 'in 2h 5m'],
    ['2026-01-03T10:01:00Z', '47h 59m ago'],
    ['2026-01-03T10:00:00Z', '2d ago'],
    ['2026-01-15T10:00:00Z', 'in 10d'],
    ['', 'never'], ['x', 'never'],
  ]
  for (const [input, want] of cases) assert.equal(fmtRelative(input, now), want, input)
})

test('countdown, counts and bytes', () => {
  assert.equal(fmtCountdown(125), '2:05')
  assert.equal(fmtCountdown(-3), '0:00')
  assert.equal(fmtCountdown(undefined), '0:00')
  assert.equal(fmtCount(1234567), '1,234,567')
  const bytes = [[0, '0 B'], [-5, '0 B'], [512, '512 B'], [1536, '1.5 KiB'], [10 * 1024, '10 KiB'],
    [5.25 * 1024 ** 2, '5.3 MiB'], [300 * 1024 ** 3, '300 GiB'], [2 * 1024 ** 4, '2.0 TiB']]
  for (const [n, want] of bytes) assert.equal(fmtBytes(n), want, String(n))
})

test('a figure the box did not send is absent, not zero', () => {
  assert.equal(orDash(undefined), '—')
  assert.equal(orDash(null), '—')
  assert.equal(orDash(0), 0)
})

test('the revert time and the revert notice', async () => {
  const { revertTime, revertToShow } = await import('../src/lib/revert.js')
  const snaps = [{ id: 3, created_utc: '2026-12-15T08:00:00Z' }, { id: 4, created_utc: '2026-12-15 08:10:00' }]
  assert.equal(revertTime({ pending: true, snapshot: 4, expires_utc: '2026-12-15T09:00:00Z' }, snaps, 5).toISOString(), '2026-12-15T09:00:00.000Z')
  assert.equal(revertTime({ pending: true, snapshot: 4 }, snaps, 5).toISOString(), '2026-12-15T08:15:00.000Z')
  assert.equal(revertTime({ pending: true, snapshot: 4 }, { items: snaps }, '3').toISOString(), '2026-12-15T08:13:00.000Z')
  assert.equal(revertTime({ pending: true, snapshot: 9 }, snaps, 5), null)
  assert.equal(revertTime({ pending: true, snapshot: 4 }, snaps, 0), null)
  const last = { utc: '2026-12-15T08:15:02Z', reason: 'port_forward create', snapshot: 3 }
  assert.deepEqual(revertToShow({ pending: false, last_revert: last }, null), last)
  assert.equal(revertToShow({ pending: false, last_revert: last }, '2026-12-15T08:15:02Z'), null)
  assert.deepEqual(revertToShow({ pending: false, last_revert: last }, '2026-12-14T00:00:00Z'), last)
  assert.equal(revertToShow({ pending: false }, null), null)
})

test('dashboard rates from successive counters', async () => {
  const { rates, blockEvents, fmtMbps, linePoints, chartMax } = await import('../src/lib/metrics.js')
  // Newest first, as the box sends them; one counter reset in the middle.
  const rows = [
    { ts: '2026-12-15T08:00:40Z', rx: 1000, tx: 500, autoblocks: 3 },
    { ts: '2026-12-15T08:00:30Z', rx: 50, tx: 50, autoblocks: 3 },
    { ts: '2026-12-15T08:00:20Z', rx: 2500000, tx: 250000, autoblocks: 1 },
    { ts: '2026-12-15T08:00:10Z', rx: 0, tx: 0, autoblocks: 1 },
    { ts: 'garbage', rx: 1, tx: 1 },
  ]
  const r = rates(rows)
  assert.deepEqual(r.map((x) => [new Date(x.t).toISOString(), x.down, x.up]), [
    ['2026-12-15T08:00:20.000Z', 2, 0.2],
    ['2026-12-15T08:00:40.000Z', 0.00076, 0.00036],
  ])
  assert.deepEqual(blockEvents(rows).map((e) => [e.count, e.total]), [[0, 1], [2, 3], [0, 3]])
  assert.deepEqual(rates([]), [])
  assert.deepEqual(rates([rows[0]]), [])
  assert.deepEqual([fmtMbps(123.4), fmtMbps(12.34), fmtMbps(0.5), fmtMbps(NaN)], ['123', '12.3', '0.50', '—'])
  assert.equal(linePoints([0, 0], 0), '0.0,138.0 520.0,138.0')
  // A trickle is "<0.01" and sits at the foot of a chart at least 1 Mbit/s tall.
  assert.deepEqual([fmtMbps(0.004), fmtMbps(0), fmtMbps(0.01)], ['<0.01', '0.00', '0.01'])
  assert.equal(chartMax([{ down: 0.003, up: 0.001 }]), 1)
  assert.equal(chartMax([{ down: 0.2, up: 7.5 }]), 7.5)
  assert.equal(linePoints([0.003], chartMax([{ down: 0.003, up: 0 }])), '520.0,137.6')
  assert.equal(linePoints([0, 10], 10, 100, 50), '0.0,48.0 100.0,6.0')
})

test('the brand letter and counted nouns', () => {
  for (const [name, want] of [['KelvoraFW', 'K'], ['zephyr', 'Z'], ['  ömer-box', 'Ö'], ['', '·'], [null, '·'], ['😀box', '😀']])
    assert.equal(markLetter(name), want, String(name))
  assert.equal(countOf(1, 'host'), '1 host')
  assert.equal(countOf(0, 'host'), '0 hosts')
  assert.equal(countOf(2, 'entry', 'entries'), '2 entries')
})
