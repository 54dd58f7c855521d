// The browser's instance of the API client and the console's session state.
import { reactive } from 'vue'
import { createApi, AUTH_KEY } from './api.js'

export const session = reactive({
  authed: localStorage.getItem(AUTH_KEY) === '1',
  user: null,
  role: null,
  displayName: 'KelvoraFW',
})

export function signedIn(user, role) {
  session.user = user
  session.role = role || 'admin'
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
})

export async function loadDisplayName() {
  try {
    const v = await api.get('/version', { allow401: true })
    if (v && typeof v.product_name === 'string' && v.product_name) session.displayName = v.product_name
  } catch { /* keep the last name */ }
  document.title = `${session.displayName} — firewall console`
}

// A load failure's text for the screen's error box (401 already moved to sign-in).
export function loadError(e) {
  return e && e.status === 401 ? '' : (e && e.message) || String(e)
}

// Browser alert for a failed action, e.g. "Save failed: <message>".
export function failed(prefix, e) {
  if (e && e.status === 401) return
  window.alert(`${prefix} failed: ${(e && e.message) || e}`)
}
