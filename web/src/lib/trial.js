// Commit-confirm as the operator sees it: a change on trial with the time it reverts, and
// the last auto-revert until it is dismissed. Asked of the box after every accepted change
// and on the shell's poll.
import { reactive } from 'vue'
import { onChange } from './client.js'
import { pendingConfirm, snapshots } from '../api/operations.js'
import { system } from '../api/tables.js'
import { parseUTC } from './format.js'
import { revertTime, revertToShow } from './revert.js'

export const DISMISSED_KEY = 'corvane.revertDismissed'
// epoch: counts the times the box's configuration went back under the console (a revert, a
// rollback, an import); the open screen is built anew on each, so no form keeps a value the
// box no longer has.
export const trial = reactive({
  pending: false,
  snapshot: 0,
  reason: '',
  expires: null,
  lastRevert: null,
  epoch: 0,
})

let asking = null
// The last revert the box named (undefined before the first answer).
let seenRevert
export function reloadScreens() {
  trial.epoch++
}
export function checkTrial() {
  if (asking) return asking
  asking = (async () => {
    try {
      const r = await pendingConfirm()
      const utc = r?.last_revert?.utc ?? null
      if (seenRevert !== undefined && utc && utc !== seenRevert) reloadScreens()
      seenRevert = utc
      trial.lastRevert = revertToShow(r, localStorage.getItem(DISMISSED_KEY))
      if (r?.pending !== true) {
        Object.assign(trial, { pending: false, snapshot: 0, reason: '', expires: null })
        return
      }
      const fresh = !trial.pending || trial.snapshot !== Number(r.snapshot)
      trial.pending = true
      trial.reason = typeof r.reason === 'string' ? r.reason : ''
      if (fresh || !trial.expires || r.expires_utc) {
        let expires = parseUTC(r.expires_utc)
        if (!expires) {
          const [snaps, sys] = await Promise.all([
            snapshots({ allow401: true }).catch(() => null),
            system.get({ allow401: true }).catch(() => null),
          ])
          expires = revertTime(r, snaps, sys?.commit_confirm_minutes)
        }
        trial.expires = expires
      }
      trial.snapshot = Number(r.snapshot) || 0
    } catch {
      /* keep the last known state */
    } finally {
      asking = null
    }
  })()
  return asking
}

export function dismissRevert() {
  if (trial.lastRevert) localStorage.setItem(DISMISSED_KEY, String(trial.lastRevert.utc))
  trial.lastRevert = null
}

// Every change the box accepted may have opened (or, for a confirm, closed) a trial.
onChange((method, path) => {
  if (/^\/(rollback|backup\/import|factory-reset)/.test(path)) reloadScreens()
  if (!path.startsWith('/logout')) checkTrial()
})
