// The console's one API client: every call goes to /api on this box with the session cookie.

export const NETWORK_ERROR = 'Network error — daemon unreachable'
export const AUTH_KEY = 'corvane.authed'

export class ApiError extends Error {
  constructor(status, message, data) {
    super(message)
    this.status = status
    this.data = data
  }
}

// The message of a reply that is not 2xx: the body's error, its message, the text body, then
// the status text.
export function errorMessage(status, statusText, body) {
  if (body && typeof body === 'object') {
    if (typeof body.error === 'string' && body.error) return body.error
    if (typeof body.message === 'string' && body.message) return body.message
  }
  if (typeof body === 'string' && body.trim()) return body.trim()
  return statusText || `HTTP ${status}`
}

export async function readBody(res) {
  const type = res.headers.get('content-type') || ''
  const text = await res.text()
  if (type.includes('application/json')) {
    if (!text) return null
    try {
      return JSON.parse(text)
    } catch {
      return text
    }
  }
  return text
}

// The sign-in address after a session ended on the screen at hash: it says why and leads
// back to that screen.
export function expiredHash(hash) {
  const from = String(hash || '').replace(/^#/, '')
  const next = from.startsWith('/') && !from.startsWith('/login') ? from : '/dashboard'
  return '#/login?next=' + encodeURIComponent(next) + '&expired=1'
}

const MUTATING = new Set(['POST', 'PUT', 'DELETE'])

// How long a request may go unanswered before the console says the box is not answering.
export const SLOW_MS = 4000

// env: fetch, storage (localStorage-like), location ({hash}), onSignedOut(), and optionally
// onReach(reached) after every request (false when the box did not answer at all),
// onChanged(method, path) after a change the box accepted, and onWait(+1 / -1, method) when a
// request has gone unanswered for slowMs (default SLOW_MS) and again when it ends.
export function createApi(env) {
  async function request(method, path, body, opts = {}) {
    let waiting = false
    const timer = env.onWait
      ? setTimeout(() => {
          waiting = true
          env.onWait(1, method)
        }, env.slowMs ?? SLOW_MS)
      : null
    try {
      return await answer(method, path, body, opts)
    } finally {
      clearTimeout(timer)
      if (waiting) env.onWait(-1, method)
    }
  }
  async function answer(method, path, body, opts) {
    const init = { method, credentials: 'same-origin', headers: {} }
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json'
      init.body = JSON.stringify(body)
    }
    let res
    try {
      res = await env.fetch('/api' + path, init)
    } catch {
      if (env.onReach) env.onReach(false)
      throw new ApiError(0, NETWORK_ERROR, undefined)
    }
    let data
    try {
      data = await readBody(res)
    } catch {
      if (env.onReach) env.onReach(false)
      throw new ApiError(0, NETWORK_ERROR, undefined)
    }
    if (env.onReach) env.onReach(true)
    if (res.status === 401 && !opts.allow401) {
      env.storage.removeItem(AUTH_KEY)
      if (env.onSignedOut) env.onSignedOut()
      if (!String(env.location.hash).includes('/login')) env.location.hash = expiredHash(env.location.hash)
      throw new ApiError(401, 'Session expired', data)
    }
    if (res.status < 200 || res.status > 299)
      throw new ApiError(res.status, errorMessage(res.status, res.statusText, data), data)
    if (MUTATING.has(method) && !opts.allow401 && env.onChanged) env.onChanged(method, path)
    return data
  }
  return {
    get: (path, opts) => request('GET', path, undefined, opts),
    post: (path, body, opts) => request('POST', path, body, opts),
    put: (path, body, opts) => request('PUT', path, body, opts),
    del: (path, body, opts) => request('DELETE', path, body, opts),
    download(path, name) {
      const a = env.document.createElement('a')
      a.href = '/api' + path
      a.download = name
      env.document.body.appendChild(a)
      a.click()
      a.remove()
    },
  }
}
