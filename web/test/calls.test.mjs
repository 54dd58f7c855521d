import { test } from 'node:test'
import assert from 'node:assert/strict'

// The modules under src/api against a recording fetch: each named call goes out as the
// method, address and body the box's route takes, through the one client.
const sent = []
globalThis.localStorage = { getItem: () => null, setItem() {}, removeItem() {} }
globalThis.document = { title: '', createElement: () => ({ click() {}, remove() {} }), body: { appendChild() {} } }
globalThis.window = {
  location: { hash: '#/dashboard' },
  fetch: async (url, init) => {
    sent.push([init.method, url, init.body === undefined ? undefined : JSON.parse(init.body)])
    return { status: 200, statusText: 'OK', headers: { get: () => 'application/json' }, text: async () => '{}' }
  },
}

const tables = await import('../src/api/tables.js')
const auth = await import('../src/api/auth.js')
const ops = await import('../src/api/operations.js')
const monitoring = await import('../src/api/monitoring.js')
const logs = await import('../src/api/logs.js')
const dns = await import('../src/api/dns.js')
const pairing = await import('../src/api/pairing.js')

test('calls: method, address and body', async () => {
  const row = { a: 1 }
  const cases = [
    [() => tables.portForwards.list(), 'GET', '/api/portforwards'],
    [() => tables.portForwards.create(row), 'POST', '/api/portforwards', row],
    [() => tables.geoipCountries.update('DE', row), 'PUT', '/api/geoip/countries/DE', row],
    [() => tables.listeners.update('wan', row), 'PUT', '/api/mgmt/wan', row],
    [() => tables.vpnACL.remove(7), 'DELETE', '/api/vpn/acl/7'],
    [() => tables.system.get(), 'GET', '/api/system'],
    [() => tables.vpnIdentity.put(row), 'PUT', '/api/vpn/identity', row],
    [() => auth.login({ username: 'u' }), 'POST', '/api/login', { username: 'u' }],
    [() => auth.enableTOTP(4, '123456'), 'POST', '/api/users/4/totp/enable', { code: '123456' }],
    [() => ops.apply('manual'), 'POST', '/api/apply', { reason: 'manual' }],
    [() => ops.rollback(9), 'POST', '/api/rollback/9', {}],
    [() => ops.setPanic(true), 'POST', '/api/panic', { on: true }],
    [() => monitoring.connections(''), 'GET', '/api/connections'],
    [() => monitoring.connections('10.0.0.1'), 'GET', '/api/connections?ip=10.0.0.1'],
    [() => monitoring.dropConnection('a/b', '10.0.0.1'), 'DELETE', '/api/connections/a%2Fb?ip=10.0.0.1'],
    [() => monitoring.addAlertTarget(row), 'POST', '/api/alerts', { target: row }],
    [() => monitoring.saveAlerts([1], [2]), 'PUT', '/api/alerts', { rules: [1], targets: [2] }],
    [() => logs.recentLogs({ stream: 'dns', limit: 50, offset: 100, q: '' }), 'GET', '/api/logs/recent?stream=dns&limit=50&offset=100'],
    [() => logs.recentLogs({ stream: 'traffic', limit: 50, offset: 0, q: 'a b' }), 'GET', '/api/logs/recent?stream=traffic&limit=50&offset=0&q=a%20b'],
    [() => logs.searchLogs('stream=traffic&ip=1.2.3.4'), 'GET', '/api/logs/search?stream=traffic&ip=1.2.3.4'],
    [() => dns.pauseProtection(30), 'POST', '/api/dns/pause', { minutes: 30 }],
    [() => dns.ruleList('allow', 'q=&page=1'), 'GET', '/api/dns/allowlist?q=&page=1'],
    [() => dns.services(3), 'GET', '/api/dns/services?client_id=3'],
    [() => dns.refreshFeed(5), 'POST', '/api/dns/feeds/5/refresh', {}],
    [() => dns.refreshThreatFeeds(), 'POST', '/api/threat/refresh', {}],
    [() => pairing.connectPairing('h', 'c'), 'POST', '/api/vpn/pairing/connect', { host: 'h', code: 'c' }],
  ]
  for (const [call, method, url, body] of cases) {
    sent.length = 0
    await call()
    assert.deepEqual(sent, [[method, url, body]], url)
  }
})
