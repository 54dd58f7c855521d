import { test } from 'node:test'
import assert from 'node:assert/strict'
import { createApi, errorMessage, expiredHash, NETWORK_ERROR, AUTH_KEY } from '../src/lib/api.js'
import { asList, safeNext, highlight } from '../src/lib/lists.js'

function reply(status, body, type = 'application/json', statusText = '') {
  return { status, statusText, headers: { get: () => type }, text: async () => body }
}
function env(res) {
  const store = new Map([[AUTH_KEY, '1']])
  const e = {
    calls: [], signedOut: 0, location: { hash: '#/dashboard' },
    storage: { removeItem: (k) => store.delete(k), getItem: (k) => store.get(k) ?? null },
    onSignedOut: () => { e.signedOut++ },
    fetch: async (url, init) => { e.calls.push([url, init]); if (res instanceof Error) throw res; return res },
  }
  return e
}

test('error messages in order: error, message, text body, status text', () => {
  assert.equal(errorMessage(500, 'Internal Server Error', { error: 'x' }), 'x')
  assert.equal(errorMessage(400, 'Bad Request', { message: 'm' }), 'm')
  assert.equal(errorMessage(502, 'Bad Gateway', 'oops'), 'oops')
  assert.equal(errorMessage(503, 'Service Unavailable', ''), 'Service Unavailable')
  assert.equal(errorMessage(503, 'Service Unavailable', null), 'Service Unavailable')
})

test('requests: JSON bodies only when given, replies parsed by type', async () => {
  const e = env(reply(200, '{"a":1}'))
  const api = createApi(e)
  assert.deepEqual(await api.post('/x', { b: 2 }), { a: 1 })
  assert.equal(e.calls[0][0], '/api/x')
  assert.equal(e.calls[0][1].headers['Content-Type'], 'application/json')
  assert.equal(e.calls[0][1].body, '{"b":2}')
  await api.get('/y')
  assert.equal(e.calls[1][1].body, undefined)
  assert.equal(e.calls[1][1].headers['Content-Type'], undefined)
  assert.equal(await createApi(env(reply(200, ''))).get('/z'), null)
  assert.equal(await createApi(env(reply(200, 'plain', 'text/plain'))).get('/z'), 'plain')
})

test('failures raise status, message and data', async () => {
  const cases = [
    [reply(500, '{"error":"x"}'), 500, 'x'],
    [reply(502, 'oops', 'text/plain', 'Bad Gateway'), 502, 'oops'],
    [reply(503, '', 'text/plain', 'Service Unavailable'), 503, 'Service Unavailable'],
    [reply(501, '{"error":"not implemented"}'), 501, 'not implemented'],
    [new TypeError('fetch failed'), 0, NETWORK_ERROR],
  ]
  for (const [res, status, message] of cases) {
    await assert.rejects(createApi(env(res)).get('/p'), (err) => err.status === status && err.message === message)
  }
})

test('401 signs out and goes to sign-in unless allow401', async () => {
  const e = env(reply(401, '{"error":"unauthorized"}'))
  await assert.rejects(createApi(e).get('/p'), (err) => err.status === 401 && err.message === 'Session expired')
  assert.equal(e.storage.getItem(AUTH_KEY), null)
  assert.equal(e.signedOut, 1)
  // Sign-in says the session expired and leads back to the screen it was on.
  assert.equal(e.location.hash, '#/login?next=%2Fdashboard&expired=1')

  const f = env(reply(401, '{"error":"invalid credentials"}'))
  f.location.hash = '#/login?next=/vpn'
  await assert.rejects(createApi(f).post('/login', {}, { allow401: true }), (err) => err.message === 'invalid credentials')
  assert.equal(f.storage.getItem(AUTH_KEY), '1')
  assert.equal(f.location.hash, '#/login?next=/vpn')
})

test('lists, next paths and highlighting', () => {
  assert.deepEqual(asList([1]), [1])
  assert.deepEqual(asList({ items: [2] }), [2])
  assert.deepEqual(asList({ rows: [3] }, 'rows', 'items'), [3])
  assert.deepEqual(asList({ error: 'x' }), [])
  assert.deepEqual(asList(null), [])
  for (const ok of ['/vpn', '/logs?ip=1.2.3.4']) assert.equal(safeNext(ok), ok)
  for (const bad of ['//evil.example', 'https://evil.example', '/\\evil.example', 'vpn', '', undefined, ['/x']])
    assert.equal(safeNext(bad), null, String(bad))
  assert.deepEqual(highlight('<b>1.2.3.4</b> to 1.2.3.4', '1.2.3.4'), [
    { text: '<b>', hit: false }, { text: '1.2.3.4', hit: true }, { text: '</b> to ', hit: false }, { text: '1.2.3.4', hit: true },
  ])
  assert.deepEqual(highlight('x', ''), [{ text: 'x', hit: false }])
})

test('sign-in messages', async () => {
  const { loginMessage, needsCode, clockSkewWarning, TOTP_REQUIRED } = await import('../src/lib/login.js')
  const err = (status, data) => ({ status, data, message: data?.error || 'HTTP ' + status })
  assert.ok(needsCode(err(401, { error: 'invalid 2FA code' })))
  assert.ok(!needsCode(err(403, { error: '2FA required but not configured' })))
  assert.equal(loginMessage(err(401, { error: 'invalid 2FA code' }), true), TOTP_REQUIRED)
  assert.equal(loginMessage(err(401, { error: 'invalid credentials' }), false), 'invalid credentials')
  assert.equal(loginMessage(err(401, { error: 'invalid credentials' }), true), 'Invalid credentials or 2FA code.')
  assert.equal(loginMessage(err(401, null), false), 'Invalid username or password.')
  assert.match(loginMessage(err(403, { error: '2FA required but not configured' }), false), /^This account must use two-factor/)
  assert.equal(loginMessage(err(429, { error: 'locked out' }), false), 'Too many attempts — locked out. Try again shortly.')
  assert.equal(loginMessage({ status: 500, data: null, message: '' }, false), 'Login failed.')
  const now = 1_700_000_000_000
  assert.equal(clockSkewWarning(now / 1000 - 59, now), '')
  assert.match(clockSkewWarning(now / 1000 + 61, now), /about 1 minute\. /)
  assert.match(clockSkewWarning(now / 1000 - 180, now), /about 3 minutes\. /)
  assert.equal(clockSkewWarning(undefined, now), '')
})

test('log lines and action styles', async () => {
  const { searchLine, actionClass } = await import('../src/lib/logs.js')
  assert.deepEqual(searchLine({ ts_utc: 't', action: 'drop', src_ip: '1.2.3.4', src_port: 5, dst_ip: '5.6.7.8' }),
    { time: 't', level: 'DROP', levelClass: 'danger', message: 'src 1.2.3.4:5 → 5.6.7.8' })
  assert.equal(searchLine({ username: 'admin', message: 'auth.login' }).message, 'admin — auth.login')
  assert.equal(searchLine({ msg: 'x' }).level, 'INFO')
  assert.equal(searchLine({ verdict: 'allow', msg: 'x' }).levelClass, 'green')
  for (const [a, want] of [['auto-block', 'coral'], ['dnat', 'accent'], ['drop', 'danger'], ['REJECT', 'danger'], ['log', 'grey']])
    assert.equal(actionClass(a), want, a)
})

test('an ended session returns to its screen, never to sign-in itself', () => {
  assert.equal(expiredHash('#/vpn'), '#/login?next=%2Fvpn&expired=1')
  assert.equal(expiredHash('#/logs?ip=1.2.3.4'), '#/login?next=%2Flogs%3Fip%3D1.2.3.4&expired=1')
  assert.equal(expiredHash('#/login?next=/x'), '#/login?next=%2Fdashboard&expired=1')
  assert.equal(expiredHash(''), '#/login?next=%2Fdashboard&expired=1')
})

test('reach and change hooks: the box answered or not, and which changes it accepted', async () => {
  const seen = []
  const ok = env(reply(200, '{}'))
  ok.onReach = (r) => seen.push(['reach', r])
  ok.onChanged = (m, p) => seen.push([m, p])
  const api = createApi(ok)
  await api.get('/a')
  await api.put('/b', {})
  await api.post('/login', {}, { allow401: true })
  const down = env(new TypeError('fetch failed'))
  down.onReach = (r) => seen.push(['reach', r])
  await assert.rejects(createApi(down).post('/c', {}))
  const refused = env(reply(403, '{"error":"admin only"}'))
  refused.onChanged = (m, p) => seen.push([m, p])
  await assert.rejects(createApi(refused).del('/d'))
  assert.deepEqual(seen, [['reach', true], ['reach', true], ['PUT', '/b'], ['reach', true], ['reach', false]])
})

test('a request unanswered past slowMs is reported waiting, and no longer once it ends', async () => {
  const waits = []
  let answer
  const e = env(reply(200, '{}'))
  e.fetch = () => new Promise((resolve) => { answer = resolve })
  e.slowMs = 20
  e.onWait = (delta, method) => waits.push([delta, method])
  const api = createApi(e)
  const pending = api.post('/blocked', { address: '192.0.2.1' })
  await new Promise((r) => setTimeout(r, 60))
  assert.deepEqual(waits, [[1, 'POST']])
  answer(reply(200, '{}'))
  await pending
  assert.deepEqual(waits, [[1, 'POST'], [-1, 'POST']])
  // Answered in time, or failed at once: never reported.
  const quick = []
  const q = env(new TypeError('fetch failed'))
  q.slowMs = 20
  q.onWait = (d) => quick.push(d)
  await assert.rejects(createApi(q).get('/p'))
  await createApi({ ...env(reply(200, '{}')), slowMs: 20, onWait: (d) => quick.push(d) }).get('/p')
  await new Promise((r) => setTimeout(r, 40))
  assert.deepEqual(quick, [])
})
