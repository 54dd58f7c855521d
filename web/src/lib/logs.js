// Reading log and audit rows for the Logs screen.
import { pick } from './lists.js'

const DROP = /drop|block|deny|reject/i
const ALLOW = /allow|accept|dnat|nat|pass/i

// The badge style of a traffic action.
export function actionClass(action) {
  const a = String(action || '').toLowerCase()
  if (a.includes('auto')) return 'coral'
  if (a.includes('dnat') || a.includes('nat')) return 'accent'
  if (DROP.test(a)) return 'danger'
  return 'grey'
}
export function verdictClass(v) {
  const a = String(v || '').toLowerCase()
  if (/block|deny|drop/.test(a)) return 'danger'
  if (/allow|pass|accept/.test(a)) return 'green'
  return 'grey'
}

export const hostPort = (addr, port) =>
  addr === undefined
    ? '—'
    : port !== undefined && port !== '' && port !== 0
      ? `${addr}:${port}`
      : String(addr)

// One search result as a line: time, level (with its style) and message.
export function searchLine(row) {
  const level = String(pick(row, 'level', 'verdict', 'action', 'lv') || 'INFO').toUpperCase()
  const levelClass = DROP.test(level) ? 'danger' : ALLOW.test(level) ? 'green' : 'grey'
  let message = pick(row, 'message', 'msg', 'detail', 'line', 'text')
  if (message !== undefined && typeof message !== 'string') message = JSON.stringify(message)
  const user = pick(row, 'username', 'user')
  if (message !== undefined) {
    if (user !== undefined) message = `${user} — ${message}`
  } else {
    message = `src ${hostPort(pick(row, 'src_ip', 'src'), pick(row, 'src_port', 'sport'))} → ${hostPort(pick(row, 'dst_ip', 'dst'), pick(row, 'dst_port', 'dport'))}`
  }
  return { time: pick(row, 'ts_utc', 'ts', 'time', 'timestamp'), level, levelClass, message }
}
