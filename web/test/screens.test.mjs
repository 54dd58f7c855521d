import { test } from 'node:test'
import assert from 'node:assert/strict'
import { PROTECTIONS, CATEGORIES, SERVICE_GROUPS, protectionOn, protectionMixed, adBlockingText, presetBody, groupFeeds, enableAllNeed, liveRate, chartPaths, groupServices, categoryInfo } from '../src/lib/dns.js'
import { ICON_NAMES } from '../src/lib/icons.js'
import { raceConnect, connected, fingerprintText, NO_RESPONSE, PAIR_OK, secondsLeft } from '../src/lib/vpn.js'
import { listenerCheck, checklist, numOrNull, capOrNull } from '../src/lib/settings.js'

const card = (k) => PROTECTIONS.find((c) => c.key === k)

test('protection cards: on only with feeds, all enabled, and their switches', () => {
  const feeds = [{ category: 'adult', enabled: 1 }, { category: 'social', enabled: 1 }, { category: 'ads', enabled: 1 }, { category: 'tracking', enabled: 0 }]
  assert.equal(protectionOn(card('security'), feeds, {}), false, 'no malware feeds at all')
  assert.equal(protectionOn(card('ads'), feeds, {}), false, 'one of two categories off')
  assert.equal(protectionOn(card('social'), feeds, {}), true)
  assert.equal(protectionOn(card('kids'), feeds, { safe_search: 1, parental: 0 }), false)
  assert.equal(protectionOn(card('kids'), feeds, { safe_search: 1, parental: 1 }), true)
  // Partly on is said as such, all or none is not.
  assert.equal(protectionMixed(card('ads'), feeds), '1 of 2 lists on')
  assert.equal(protectionMixed(card('social'), feeds), null)
  assert.equal(protectionMixed(card('security'), feeds), null)
  assert.equal(protectionMixed(card('ads'), feeds.map((f) => ({ ...f, enabled: 0 }))), null)
})

test('ad-blocking is said by the ads & trackers card: ON, partly on with its count, or nothing', () => {
  const feeds = (...on) => on.map((v, i) => ({ category: i % 2 ? 'tracking' : 'ads', enabled: v }))
  assert.equal(adBlockingText(feeds(1, 1, 1)), 'Protection: ad-blocking ON')
  assert.equal(adBlockingText(feeds(1, 0, 1, 0)), 'Protection: ad-blocking partly on (2 of 4 lists on)')
  assert.equal(adBlockingText(feeds(0, 0)), null)
  assert.equal(adBlockingText([{ category: 'malware', enabled: 1 }]), null, 'no ad list at all')
  assert.equal(adBlockingText([]), null)
})

test('preset bodies: switches only for the cards that set them', () => {
  assert.deepEqual(presetBody(card('kids'), false), { categories: ['adult', 'social'], enabled: 0, safe_search: 0, parental: 0 })
  assert.deepEqual(presetBody(card('social'), false), { categories: ['social'], enabled: 0, safe_search: null, parental: null })
  assert.deepEqual(presetBody(card('security'), true), { categories: ['malware'], enabled: 1, safe_search: null, parental: null })
})

test('feed groups follow the display order, unknown keys after, in the order met', () => {
  const g = groupFeeds([{ id: 1, category: 'zzz' }, { id: 2, category: 'malware' }, { id: 3, category: 'ads' }, { id: 4, category: 'yyy' }])
  assert.deepEqual(g.map((x) => x.key), ['ads', 'malware', 'zzz', 'yyy'])
  assert.deepEqual([g[2].icon, g[2].name], ['shield', 'zzz'])
  assert.equal(categoryInfo('ai').name, 'AI Chatbots & Scrapers')
  // Every icon is one the console draws itself: no emoji that need a font the box may lack.
  const drawn = new Set(ICON_NAMES)
  for (const [, icon] of CATEGORIES) assert.ok(drawn.has(icon), icon)
  for (const c of PROTECTIONS) assert.ok(drawn.has(c.icon), c.icon)
  for (const [, icon] of SERVICE_GROUPS) assert.ok(drawn.has(icon), icon)
})

test('enable-all estimate: loaded plus 80% of the disabled feeds, 150,000 for an unknown size', () => {
  assert.equal(enableAllNeed(1000, [{ enabled: 0, rule_count: 1000 }, { enabled: 0 }, { enabled: 1, rule_count: 99999 }]), 1000 + Math.round(0.8 * 151000))
})

test('live rate: one decimal under 10, whole from 10, 0 after a counter reset', () => {
  assert.equal(liveRate({ t: 0, queries: 100 }, { t: 2000, queries: 107 }), 3.5)
  assert.equal(liveRate({ t: 0, queries: 100 }, { t: 2000, queries: 125 }), 13)
  assert.equal(liveRate({ t: 0, queries: 100 }, { t: 2000, queries: 40 }), 0)
  assert.equal(liveRate(null, { t: 2000, queries: 40 }), 0)
})

test('chart: points spread over 720 units, the largest value 4 units below the top', () => {
  const { line, area } = chartPaths([0, 10], 10)
  assert.equal(line, 'M0.0,156.0 L720.0,4.0')
  assert.ok(area.endsWith('L720,160 L0,160 Z'))
})

test('services: groups in order, Other for no group, names sorted, filter by name', () => {
  const g = groupServices([{ id: 'b', name: 'Beta', group: 'gaming' }, { id: 'a', name: 'alpha', group: 'gaming' }, { id: 'x', name: 'Xeno' }, { id: 's', name: 'Spot', group: 'streaming' }])
  assert.deepEqual(g.map((x) => [x.icon, x.name]), [['tv', 'Streaming'], ['game', 'Gaming'], ['shield', 'Other']])
  assert.deepEqual(g[1].services.map((s) => s.id), ['a', 'b'])
  assert.deepEqual(groupServices([{ id: 'a', name: 'Alpha', group: 'ai' }, { id: 'b', name: 'beta', group: 'ai' }], 'ALP')[0].services.map((s) => s.id), ['a'])
})

test('pairing connect: a slow reply whose peer did land reports success, not a time-out', async () => {
  const never = () => new Promise(() => {})
  const now = () => Promise.resolve()
  const before = [{ pubkey: 'A' }]
  let r = await raceConnect(never, async () => [{ pubkey: 'A' }, { pubkey: 'B', name: 'branch' }], before, 15000, now)
  assert.deepEqual([r.ok, r.text, r.added.name], [true, PAIR_OK, 'branch'])
  r = await raceConnect(never, async () => [{ pubkey: 'A' }], before, 15000, now)
  assert.deepEqual([r.ok, r.text], [false, NO_RESPONSE])
  r = await raceConnect(never, async () => { throw new Error('down') }, before, 15000, now)
  assert.deepEqual([r.ok, r.text], [false, NO_RESPONSE])
  r = await raceConnect(async () => ({ message: 'paired with branch' }), async () => [], [], 15000, never)
  assert.deepEqual([r.ok, r.text], [true, 'paired with branch'])
  r = await raceConnect(async () => { const e = new Error('wrong code'); e.status = 400; throw e }, async () => [], [], 15000, never)
  assert.deepEqual([r.ok, r.text], [false, 'wrong code'])
})

test('handshake: online wins, else a handshake under 180 s', () => {
  const now = Date.parse('2026-01-05T10:10:00Z')
  assert.equal(connected({ online: false, last_handshake: '2026-01-05T10:09:59Z' }, now), false)
  assert.equal(connected({ last_handshake: '2026-01-05T10:07:01Z' }, now), true)
  assert.equal(connected({ last_handshake: '2026-01-05T10:07:00Z' }, now), false)
  assert.equal(connected({ last_handshake: '' }, now), false)
  assert.equal(secondsLeft('2026-01-05T10:14:59Z', now), 299)
})

test('identity fingerprint: the pair value only with exactly one reporting peer', () => {
  assert.equal(fingerprintText([{ fingerprint: 'ab12' }], [{}]), 'ab12')
  assert.equal(fingerprintText([{}, {}], [{}]), 'see per-peer values in Peers below')
  assert.equal(fingerprintText([], []), '— (pair a peer to compare)')
})

test('listener guard: forcing 2FA with no enrolled admin, or accounts not read, refuses; WAN asks first', () => {
  const none = [{ role: 'admin', totp_enabled: 0 }, { role: 'readonly', totp_enabled: 1 }]
  const enrolled = [{ role: 'admin', totp_enabled: 1 }]
  const cases = [
    [{ iface: 'wan', enabled: true, force_2fa: false }, none, 'lockout'],
    [{ iface: 'lan', enabled: true, force_2fa: true }, none, 'lockout'],
    [{ iface: 'lan', enabled: true, force_2fa: true }, enrolled, 'send'],
    [{ iface: 'wan', enabled: true }, enrolled, 'ask-wan'],
    [{ iface: 'wan', enabled: false, force_2fa: true }, none, 'send'],
    [{ iface: 'lan', enabled: true, force_2fa: false }, undefined, 'send'],
    [{ iface: 'lan', enabled: true, force_2fa: true }, undefined, 'unknown'],
    [{ iface: 'wan', enabled: true }, undefined, 'unknown'],
  ]
  for (const [row, users, want] of cases) assert.equal(listenerCheck(row, users), want, JSON.stringify(row))
})

test('setup checklist: reads the box, failures count as not done', () => {
  const none = checklist({})
  assert.ok(none.every((c) => !c.done))
  const box = { users: [{ totp_enabled: 1 }], feeds: [{ category: 'ads', enabled: 1 }, { category: 'tracking', enabled: 1 }, { category: 'adult', enabled: 0 }], mgmt: [{ iface: 'wan', enabled: 0 }],
    alerts: { rules: [{ enabled: 1 }] }, integration: { export_enabled: 1 }, geoip: { enabled: 1 },
    geoipStatus: { countries: [{ cc: 'DE', enabled: 1, cidrs: 12 }] } }
  const all = checklist(box)
  assert.ok(all.every((c) => c.done))
  // Blocking is not done while the DNS engine does not answer; GeoIP not while no list loaded
  // (a disabled country's list does not count).
  assert.equal(checklist({ ...box, dnsEngine: false })[1].done, false)
  // Ad-blocking is done only with every ad and tracking list on, as the DNS screen says it.
  assert.equal(checklist({ ...box, feeds: [{ category: 'ads', enabled: 1 }, { category: 'tracking', enabled: 0 }] })[1].done, false)
  assert.equal(checklist({ ...box, feeds: [{ category: 'malware', enabled: 1 }] })[1].done, false)
  assert.equal(checklist({ ...box, geoipStatus: { countries: [{ cc: 'DE', enabled: 1, cidrs: 0 }, { cc: 'FR', enabled: 0, cidrs: 9 }] } })[5].done, false)
  assert.equal(checklist({ ...box, geoipStatus: undefined })[5].done, false)
  assert.equal(checklist({ mgmt: [{ iface: 'wan', enabled: 1 }] })[2].done, false)
  assert.equal(none[1].to, '/dns')
})

test('number fields: blanks to null; a zero link rate is unset but a zero cap is a cap', () => {
  assert.deepEqual(['', '0', '4000', null].map(numOrNull), [null, null, 4000, null])
  assert.deepEqual(['', '0', '512'].map(capOrNull), [null, 0, 512])
})

test('snapshots: internal passes hidden by default, every row kept', async () => {
  const { visibleSnapshots, isInternalPass } = await import('../src/lib/settings.js')
  const rows = [
    { id: 5, kind: 'apply', label: 'vpn pairing window closed' }, { id: 4, kind: 'apply', label: 'port_forward create' },
    { id: 3, kind: 'apply', label: 'vpn pairing window open' }, { id: 2, kind: 'manual', label: 'feed/geoip refresh' },
    { id: 1, kind: 'apply', label: 'feed/geoip refresh' }, { id: 0, kind: 'apply', label: 'vpn peer paired' },
  ]
  assert.deepEqual(visibleSnapshots(rows, false).map((s) => s.id), [4, 2, 0])
  assert.deepEqual(visibleSnapshots(rows, true).map((s) => s.id), [5, 4, 3, 2, 1, 0])
  assert.equal(isInternalPass(null), false)
})
