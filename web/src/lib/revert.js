// Pure helpers of the commit-confirm banner and the revert notice.
import { parseUTC } from './format.js'

// The revert time: the box's own when it sends one, else the trial snapshot's time plus the
// commit-confirm window (both as the box stores them).
export function revertTime(reply, snapshots, minutes) {
  const own = parseUTC(reply?.expires_utc)
  if (own) return own
  const snap = (Array.isArray(snapshots) ? snapshots : snapshots?.items || []).find(
    (s) => Number(s.id) === Number(reply?.snapshot),
  )
  const made = parseUTC(snap?.created_utc)
  const m = Number(minutes)
  return made && m > 0 ? new Date(made.getTime() + m * 60000) : null
}

// The revert notice to show: the box's last revert unless this browser dismissed it.
export function revertToShow(reply, dismissed) {
  const r = reply?.last_revert
  if (!r || typeof r !== 'object' || !r.utc) return null
  return String(r.utc) === String(dismissed || '') ? null : r
}
