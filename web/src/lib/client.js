// The browser's instance of the API client and the console's session state.
import { reactive } from 'vue'
import { createApi, AUTH_KEY } from './api.js'
import { notice } from './dialogs.js'

export const session = reactive({
  authed: localStorage.getItem(AUTH_KEY) === '1',
  user: null,
  role: null,
  displayName: 'KelvoraFW',
})

// Whether the box answered the last request at all, and how many requests (and of them
// changes) it has left unanswered for a while; the whole shell follows it.
export const link = reactive({ down: false, since: null, waiting: 0, writesWaiting: 0 })
const changeListeners = []
// fn(method, path) after every change the box accepted.
export function onChange(fn) {
  changeListeners.push(fn)
}

export const READONLY_REASON = 'Read-only account: changes need an admin sign-in'
export const isReadonly = () => session.role === 'readonly'

export function signedIn(user, role) {
  session.user = user
  session.role = role || null
  session.authed = true
  localStorage.setItem(AUTH_KEY, '1')
}

export function signedOut() {
  session.user = null
  session.role = null
  session.authed = false
  localStorage.removeItem(AUTH_KEY)
}

export const api = createApi({
  fetch: (...a) => window.fetch(...a),
  storage: localStorage,
  location: window.location,
  document,
  onSignedOut: signedOut,
  onReach(reached) {
    if (reached) {
      link.down = false
      link.since = null
    } else if (!link.down) {
      link.down = true
      link.since = Date.now()
    }
  },
  onWait(delta, method) {
    link.waiting += delta
    if (method !== 'GET') link.writesWaiting += delta
  },
  onChanged(method, path) {
    for (const fn of changeListeners) fn(method, path)
  },
})

export const NOT_ANSWERING = 'The box did not answer'

// A load failure's text for the screen's error box (401 already moved to sign-in). While the
// whole box is unreachable the shell says so once, for every screen.
export function loadError(e) {
  if (e && e.status === 401) return ''
  if (e && e.status === 0) return link.down ? '' : NOT_ANSWERING
  return (e && e.message) || String(e)
}

// The in-page notice for a failed action, e.g. "Save failed: <message>".
export function failed(prefix, e) {
  if (e && e.status === 401) return
  notice(`${prefix} failed: ${(e && e.message) || e}`)
}
