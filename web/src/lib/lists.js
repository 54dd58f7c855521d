// Reply shapes the screens accept.

// A list reply: a bare array, or an object holding the array under one of keys.
export function asList(reply, ...keys) {
  if (Array.isArray(reply)) return reply
  if (reply && typeof reply === 'object') {
    for (const k of keys.length ? keys : ['items']) if (Array.isArray(reply[k])) return reply[k]
  }
  return []
}

// The first member of row that is present, or undefined.
export function pick(row, ...names) {
  for (const n of names) if (row && row[n] !== undefined && row[n] !== null && row[n] !== '') return row[n]
  return undefined
}

export const flag = (v) => v === true || v === 1 || v === '1'
export const asFlag = (v) => (v ? 1 : 0)

// The sign-in page follows next only into the console itself: an in-app path, never a
// protocol-relative address or anything that reads as another origin.
export function safeNext(next) {
  if (typeof next !== 'string' || !next.startsWith('/')) return null
  if (next.startsWith('//') || next.includes('\\') || /[\u0000-\u001f]/.test(next)) return null
  return next
}

// Splits text into pieces for display, marking every occurrence of needle. Pieces are shown
// as text nodes, so nothing from the API is ever parsed as markup.
export function highlight(text, needle) {
  const s = String(text ?? '')
  if (!needle) return [{ text: s, hit: false }]
  const out = []
  let at = 0
  for (;;) {
    const i = s.indexOf(needle, at)
    if (i < 0) break
    if (i > at) out.push({ text: s.slice(at, i), hit: false })
    out.push({ text: needle, hit: true })
    at = i + needle.length
  }
  if (at < s.length || out.length === 0) out.push({ text: s.slice(at), hit: false })
  return out
}
