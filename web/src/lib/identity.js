// Who is signed in and what the box calls itself, asked of the box into the session state.
import { session } from './client.js'
import { me, version } from '../api/auth.js'

// The signed-in account's role (a reload keeps the cookie, not the role).
export async function loadMe() {
  try {
    const m = await me()
    if (m && typeof m === 'object') {
      session.user = m.username || session.user
      session.role = m.role || session.role
    }
  } catch {
    /* keep what is known */
  }
}

export async function loadDisplayName() {
  try {
    const v = await version()
    if (v && typeof v.product_name === 'string' && v.product_name) session.displayName = v.product_name
  } catch {
    /* keep the last name */
  }
  document.title = `${session.displayName} — firewall console`
}
