import { test } from 'node:test'
import assert from 'node:assert/strict'
import { fmtTime, fmtClock, fmtRelative, fmtCountdown, fmtBytes, fmtCount, orDash } from '../src/lib/format.js'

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
