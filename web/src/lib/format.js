// Time, count and byte texts. Every time the box stores or sends is UTC; the console shows it
// in India Standard Time.

const ZONE = 'Asia/Kolkata'
const fullParts = new Intl.DateTimeFormat('en-GB', {
  timeZone: ZONE,
  day: '2-digit',
  month: 'short',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
})
const clockParts = new Intl.DateTimeFormat('en-GB', {
  timeZone: ZONE,
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
})

// A time text without "Z" or a numeric offset at its end is UTC.
export function parseUTC(value) {
  if (value === null || value === undefined || value === '') return null
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value
  if (typeof value === 'number') return new Date(value)
  let s = String(value).trim()
  if (/^\d{4}-\d{2}-\d{2} \d/.test(s)) s = s.replace(' ', 'T')
  if (/^\d{4}-\d{2}-\d{2}T[\d:.]+$/.test(s)) s += 'Z'
  const d = new Date(s)
  return Number.isNaN(d.getTime()) ? null : d
}

function parts(fmt, d) {
  const p = {}
  for (const { type, value } of fmt.formatToParts(d)) p[type] = value
  return p
}

export function fmtTime(value) {
  const d = parseUTC(value)
  if (!d) return '—'
  const p = parts(fullParts, d)
  return `${p.day} ${p.month} ${p.year}, ${p.hour}:${p.minute}:${p.second} IST`
}

export function fmtClock(value) {
  const d = parseUTC(value)
  if (!d) return '—'
  const p = parts(clockParts, d)
  return `${p.hour}:${p.minute}:${p.second}`
}

export function fmtRelative(value, now = Date.now()) {
  const d = parseUTC(value)
  if (!d) return 'never'
  const diff = d.getTime() - now
  const mins = Math.floor(Math.abs(diff) / 60000)
  let text
  if (mins < 1) text = '<1m'
  else if (mins < 60) text = `${mins}m`
  else if (mins < 48 * 60) text = `${Math.floor(mins / 60)}h ${mins % 60}m`
  else text = `${Math.floor(mins / 1440)}d`
  return diff > 0 ? `in ${text}` : `${text} ago`
}

export function fmtCountdown(seconds) {
  const s = Number.isFinite(Number(seconds)) && Number(seconds) > 0 ? Math.floor(Number(seconds)) : 0
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export function fmtCount(n) {
  const v = Number(n)
  return Number.isFinite(v) ? v.toLocaleString('en-US') : '—'
}

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB']
export function fmtBytes(n) {
  let v = Number(n)
  if (!Number.isFinite(v) || v <= 0) return '0 B'
  let u = 0
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024
    u++
  }
  if (u === 0) return `${Math.round(v)} B`
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${UNITS[u]}`
}

// A figure the box did not send stays absent ("—"), never a zero.
export function present(v) {
  return v !== null && v !== undefined && v !== '' && !(typeof v === 'number' && Number.isNaN(v))
}
export function orDash(v, fmt = (x) => x) {
  return present(v) ? fmt(v) : '—'
}

// The brand mark's letter: the first letter of the box's name, upper case.
export function markLetter(name) {
  const first = [...String(name ?? '').trim()][0]
  return first ? first.toLocaleUpperCase('en') : '·'
}

// A count and its noun, the noun plural unless the count is one: "1 host", "3 hosts".
export function countOf(n, noun, plural = noun + 's') {
  return `${n} ${Number(n) === 1 ? noun : plural}`
}
