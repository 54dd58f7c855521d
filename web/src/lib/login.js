// What the sign-in page says for a failed login (err: the API client's error object).
export const TOTP_REQUIRED = 'Two-factor code required.'

export function needsCode(err) {
  if (err.status !== 401) return false
  const d = err.data && typeof err.data === 'object' ? err.data : {}
  const e = typeof d.error === 'string' ? d.error.toLowerCase() : ''
  return Boolean(d.totp_required || d.need_2fa) || e === '2fa required' || e.includes('2fa')
}

export function loginMessage(err, codeShown) {
  const d = err.data && typeof err.data === 'object' ? err.data : {}
  const e = typeof d.error === 'string' ? d.error : ''
  if (needsCode(err)) return TOTP_REQUIRED
  if (err.status === 401)
    return codeShown ? 'Invalid credentials or 2FA code.' : e || 'Invalid username or password.'
  if (err.status === 403 && e.toLowerCase().includes('2fa required'))
    return 'This account must use two-factor auth, but no authenticator is enrolled. Enrol 2FA from the LAN (Settings → Users → Set up 2FA), or sign in with an admin account that has it.'
  if (err.status === 429) return 'Too many attempts — locked out. Try again shortly.'
  return err.message || 'Login failed.'
}

// The warning when this device's clock is more than a minute from the box's.
export function clockSkewWarning(serverUnix, browserMs) {
  if (typeof serverUnix !== 'number') return ''
  const diff = Math.abs(Math.floor(browserMs / 1000) - serverUnix)
  if (diff <= 60) return ''
  const mins = Math.round(diff / 60)
  return `This device's clock differs from the firewall by about ${mins} minute${mins === 1 ? '' : 's'}. Two-factor codes are time-based and may be rejected — sync this device's clock (or the box's) before signing in with 2FA.`
}
