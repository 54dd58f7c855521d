// Drives the console in Debian's chromium from the LAN side: sign-in faults, the guard, every
// screen at 1280x800 and 390x844, a port forward through its dialog with the trial banner,
// live connections with their drop, a log search, then the DNS, VPN, bandwidth, settings,
// setup-guide and about screens (screens.mjs), the read-only account, GeoIP with nothing
// loaded, where the console must not say what is not so (truth.mjs), the DNS engine gone, the
// daemon stopped and an expired session. Screenshots of each
// screen at both sizes land in $SHOTS.
//   node browser.mjs URL TMPDIR        (WEB_DIR: the console's folder with node_modules)
import { createRequire } from 'node:module'
import { mkdirSync, readFileSync, rmSync, writeFileSync, openSync, closeSync } from 'node:fs'
import { execFileSync, spawn } from 'node:child_process'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { screens as partTwo } from './screens.mjs'
import { truth } from './truth.mjs'
import { settingsTruth } from './settings_truth.mjs'
import { forms } from './forms.mjs'
import { words } from './words.mjs'
import { phoneFits } from './phone.mjs'
import { upstreamPresets } from './upstream.mjs'

const require = createRequire(join(process.env.WEB_DIR, 'package.json'))
const { chromium } = require('playwright-core')
const [url, tmp] = process.argv.slice(2)
const shots = process.env.SHOTS
rmSync(shots, { recursive: true, force: true })
mkdirSync(shots, { recursive: true })
const password = readFileSync(join(tmp, 'password'), 'utf8').trim()
const totpSecret = readFileSync(join(tmp, 'totp'), 'utf8').trim()
const profile = join(tmp, 'chromium-profile')
rmSync(profile, { recursive: true, force: true })
// Chromium keeps its crash database under the home folder whatever the profile: a home and
// a crash folder of its own, inside the temporary directory.
const home = join(tmp, 'chromium-home')
mkdirSync(join(home, 'crashes'), { recursive: true })

const WIDE = { width: 1280, height: 800 }
const PHONE = { width: 390, height: 844 }
const READONLY_REASON = 'Read-only account: changes need an admin sign-in'
const ENGINE_DOWN = 'The DNS engine (AdGuard Home) is not reachable'

const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  ignoreHTTPSErrors: true,
  viewport: WIDE,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--crash-dumps-dir=' + join(home, 'crashes')],
  env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') },
})
const page = browser.pages()[0] || (await browser.newPage())
page.setDefaultTimeout(20000)

// Console errors, except the browser's note on each failed API request (the console shows
// those itself).
const errors = []
const expectedNoise = /Failed to load resource: (the server responded with a status of \d+|net::ERR_CONNECTION_REFUSED|net::ERR_CONNECTION_RESET|net::ERR_EMPTY_RESPONSE)/
page.on('console', (m) => {
  if (m.type() === 'error' && !expectedNoise.test(m.text())) errors.push(m.text())
})
page.on('pageerror', (e) => errors.push(String(e)))
// The console has its own dialogs: a browser dialog is a fault.
const browserDialogs = []
page.on('dialog', async (d) => { browserDialogs.push(d.message()); await d.accept() })

// The console's API requests in flight: a screen opened by its hash loads no document, so
// the page's load state says nothing about the screen's own reads; this count does.
let inFlight = 0
const isApi = (r) => new URL(r.url()).pathname.startsWith('/api/')
page.on('request', (r) => { if (isApi(r)) inFlight++ })
for (const ev of ['requestfinished', 'requestfailed']) page.on(ev, (r) => { if (isApi(r)) inFlight-- })
// Until no API request has been open for two looks in a row (a screen's reads chain).
async function settled() {
  const end = Date.now() + 20000
  for (let quiet = 0; quiet < 2 && Date.now() < end;) {
    await page.waitForTimeout(150)
    quiet = inFlight === 0 ? quiet + 1 : 0
  }
}
const step = (name) => console.log('== ' + name)
const size = () => page.viewportSize().width
const shot = (name) => page.screenshot({ path: join(shots, `${name}-${size()}.png`), fullPage: true })
const go = async (path) => { await page.goto(url + '#' + path) }
const alertText = () => page.locator('.error-box').first().textContent()
const heading = (name) => page.getByRole('heading', { level: 1, name, exact: true }).waitFor()
async function signIn(user, pass, code) {
  await page.fill('input[name=username]', user)
  await page.fill('input[name=password]', pass)
  if (code !== undefined) await page.fill('input[name=totp]', code)
  await page.click('button[type=submit]')
}
// What the API itself answers, from inside the page (same origin, same cookie).
const apiCall = (method, path, body) => page.evaluate(async ([m, p, b]) => {
  const r = await fetch('/api' + p, { method: m, headers: b ? { 'Content-Type': 'application/json' } : {}, body: b ? JSON.stringify(b) : undefined })
  return { status: r.status, text: await r.text() }
}, [method, path, body])
const apiJSON = async (path) => JSON.parse((await apiCall('GET', path)).text)
// The console's own dialog in front: its text, answered from the keyboard (focus starts on
// its main button; Escape cancels).
async function dialog({ accept = true } = {}) {
  const d = page.getByRole('alertdialog')
  await d.waitFor()
  await d.locator('button:focus').waitFor()
  const text = await d.locator('.dialog-text').textContent()
  await page.keyboard.press(accept ? 'Enter' : 'Escape')
  await d.waitFor({ state: 'detached' })
  return text
}
// Polls a condition with a generous deadline; a miss fails with what was last seen.
async function until(what, fn, ms = 60000) {
  const end = Date.now() + ms
  let last
  for (;;) {
    last = await fn()
    if (last === true) return
    if (Date.now() > end) throw new Error(`${what}: still ${JSON.stringify(last)} after ${ms / 1000} s`)
    await page.waitForTimeout(300)
  }
}
const noSideways = async (what) => {
  const w = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth])
  assert.ok(w[0] <= w[1], `${what} scrolls sideways at ${w[1]} px: ${w[0]} px wide`)
}
// Contracts other parts of the box may not serve yet: reported, not failed.
let stub = null
// What later steps need of earlier ones: the admin's TOTP secret once enrolled.
const state = {}
// Admin's sign-in, with the code its enrolment asks for.
async function signInAdmin() {
  await signIn('admin', password)
  if (!state.adminTotp) return
  await page.getByRole('alert').filter({ hasText: 'Two-factor code required.' }).waitFor()
  // A code is good for one sign-in: when this 30 s step's code was spent already, the next
  // step's code is the one that works.
  const step = () => Math.floor(Date.now() / 30000)
  if (step() === state.adminTotpStep) await page.waitForTimeout((step() + 1) * 30000 - Date.now() + 250)
  state.adminTotpStep = step()
  await signIn('admin', password, execFileSync('oathtool', ['--totp', '-b', state.adminTotp], { encoding: 'utf8' }).trim())
}

const SCREENS = [
  ['/dashboard', 'Dashboard', 'Dashboard', 'dashboard'], ['/portforwards', 'Port forwards', 'Port forwards', 'portforwards'],
  ['/dns', 'DNS filtering', 'DNS filtering', 'dns'], ['/filtering', 'GeoIP / firewall', 'GeoIP / firewall', 'filtering'],
  ['/blocked', 'Blocked IPs', 'Blocked IPs', 'blocked'], ['/connections', 'Live connections', 'Live connections', 'connections'],
  ['/logs', 'Logs', 'Logs', 'logs'], ['/vpn', 'VPN', 'VPN', 'vpn'], ['/bandwidth', 'Bandwidth', 'Bandwidth', 'bandwidth'],
  ['/settings', 'Settings', 'Settings', 'settings'], ['/welcome', welcome, 'Setup guide', 'welcome'],
  ['/about', 'About', null, 'about'],
]
// The setup guide's heading: the box's display name, which a step may change.
async function welcome() {
  return 'Welcome to ' + (await apiJSON('/version')).product_name
}
// Opens a screen and lets its first loads settle (title: a heading, or a function giving it).
async function open(path, title, nav) {
  if (typeof title === 'function') title = await title()
  await go(path)
  await heading(title)
  if (nav) await page.locator('.nav.current').filter({ hasText: nav }).waitFor({ state: 'attached' })
  await settled()
}

try {
  step('the files the box serves, by kind')
  await page.goto(url)
  const served = await page.evaluate(async () => {
    const files = [...document.querySelectorAll('script[src], link[rel=stylesheet]')].map((e) => e.getAttribute('src') || e.getAttribute('href'))
    files.push('./fonts/Inter-400.woff2', './fonts/Fraunces-600.woff2', './no/such/page', './api/no-such-route')
    const out = {}
    for (const f of files) { const r = await fetch(f); out[f.replace(/-[\w-]{8}\./, '-HASH.')] = [r.status, r.headers.get('content-type')] }
    return out
  })
  assert.deepEqual(served['./assets/index-HASH.js'], [200, 'text/javascript; charset=utf-8'])
  assert.deepEqual(served['./assets/index-HASH.css'], [200, 'text/css; charset=utf-8'])
  assert.deepEqual(served['./fonts/Inter-400.woff2'], [200, 'font/woff2'])
  assert.deepEqual(served['./fonts/Fraunces-600.woff2'], [200, 'font/woff2'])
  assert.deepEqual(served['./no/such/page'], [200, 'text/html; charset=utf-8'])
  assert.notEqual(served['./api/no-such-route'][1], 'text/html; charset=utf-8', 'the API keeps /api/ to itself')
  assert.ok(await page.evaluate(async () => { await document.fonts.ready; return document.fonts.check('500 26px Fraunces') }), 'fonts load from the box')

  step('the guard sends a signed-out visitor to sign-in with next')
  await go('/vpn')
  await page.waitForURL(/#\/login\?next=(\/|%2F)vpn$/)
  await page.getByRole('heading', { name: 'Sign in' }).waitFor()
  assert.equal(await page.locator('input[name=totp]').count(), 0)
  await shot('login')
  await page.setViewportSize(PHONE)
  await noSideways('sign-in')
  await shot('login')
  await page.setViewportSize(WIDE)

  step('wrong password')
  await signIn('admin', 'not-the-password')
  await page.getByRole('alert').filter({ hasText: 'invalid credentials' }).waitFor()

  step('lock-out')
  let locked = false
  for (let i = 0; i < 30 && !locked; i++) {
    await signIn('nobody', 'wrong-' + i)
    await page.locator('button[type=submit]:not([disabled])').waitFor()
    locked = (await alertText()) === 'Too many attempts — locked out. Try again shortly.'
  }
  assert.ok(locked, 'repeated failures end in the lock-out message')
  await shot('login-locked')

  step('an account whose policy asks for a code gets the code field')
  await signIn('ops', password)
  await page.getByRole('alert').filter({ hasText: 'Two-factor code required.' }).waitFor()
  await page.locator('input[name=totp][placeholder="123456"][maxlength="8"]').waitFor()
  await shot('login-2fa')
  const code = execFileSync('oathtool', ['--totp', '-b', totpSecret], { encoding: 'utf8' }).trim()
  await signIn('ops', password, code)
  await page.waitForURL(/#\/vpn$/)

  step('sign out and back in as admin; an off-site next is not followed')
  await page.getByRole('button', { name: 'Sign out' }).click()
  await page.waitForURL(/#\/login$/)
  await go('/login?next=//evil.example/x')
  await signIn('admin', password)
  await page.waitForURL(/#\/(dashboard|welcome)$/)
  assert.equal(new URL(page.url()).origin, new URL(url).origin, 'stays on the box')

  for (const view of [WIDE, PHONE]) {
    await page.setViewportSize(view)
    for (const [path, title, nav, name] of SCREENS) {
      step(`screen ${path} at ${view.width} px`)
      await open(path, title, nav)
      const banner = await page.locator('.error-box').allTextContents()
      if (banner.length) console.log(`   ${path}: API banner: ${banner.join(' | ')}`)
      await noSideways(path)
      if (view === WIDE) {
        // The rail's background runs the whole page, however long.
        const [rail, doc] = await page.evaluate(() => [document.querySelector('.rail').getBoundingClientRect().height, document.documentElement.scrollHeight])
        assert.ok(rail >= doc - 1, `${path}: the rail is ${rail} px of a ${doc} px page`)
        assert.ok(await page.locator('.rail').isVisible(), 'the rail shows on a wide screen')
        assert.ok(!(await page.getByRole('button', { name: 'Menu' }).isVisible()), 'no menu button on a wide screen')
      } else {
        assert.ok(!(await page.locator('.rail .nav').first().isVisible()) || (await page.locator('.rail').boundingBox()).x < -100, `${path}: the rail is tucked away`)
        await phoneFits(page, path)
      }
      await shot(name)
      assert.deepEqual(errors, [], `console errors on ${path}`)
    }
  }

  step('phone: the rail opens behind the menu button and closes on a choice')
  const menu = page.getByRole('button', { name: 'Menu' })
  await menu.click()
  await page.locator('.menu-open .rail').waitFor()
  await until('the rail slid in', async () => (await page.locator('.rail').boundingBox()).x >= 0 || (await page.locator('.rail').boundingBox()).x)
  assert.equal(await menu.getAttribute('aria-expanded'), 'true')
  await shot('menu-open')
  await page.locator('.rail .nav', { hasText: 'Live connections' }).click()
  await heading('Live connections')
  await page.locator('.menu-open').waitFor({ state: 'detached' })
  assert.equal(await menu.getAttribute('aria-expanded'), 'false')
  await page.setViewportSize(WIDE)

  step('a port forward through the dialog: the trial banner at once, with a live countdown')
  await open('/portforwards', 'Port forwards', 'Port forwards')
  await page.getByRole('button', { name: 'Add forward' }).click()
  await page.getByRole('dialog', { name: 'Add port forward' }).waitFor()
  assert.notEqual(await page.inputValue('select[name=wan_ip_id]'), '', 'the dialog starts on a WAN address')
  await page.fill('input[name=wan_port]', '8443')
  await page.fill('input[name=lan_host]', '192.168.1.20')
  await page.fill('input[name=lan_port]', '443')
  await page.fill('input[name=note]', 'e2e <b>web</b>')
  await shot('portforward-dialog')
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/portforwards') && r.request().method() === 'POST')
  await page.getByRole('button', { name: 'Save', exact: true }).click()
  assert.ok((await saved).status() < 300, 'the forward is accepted')
  const savedAt = Date.now()
  await page.getByRole('status').filter({ hasText: 'Port forward published' }).waitFor()
  const row = page.locator('table.table tbody tr', { hasText: '8443' })
  await row.waitFor()
  assert.equal(await row.locator('b').count(), 0, 'the note is shown as text, never as markup')
  // The reply is the signal: the banner comes with the check the change starts, not with the
  // shell's 10 s poll.
  const trialBanner = page.locator('.banner.trial')
  await trialBanner.waitFor({ timeout: 8000 })
  console.log(`   trial banner ${Date.now() - savedAt} ms after the reply`)
  const pend = await apiJSON('/pending-confirm')
  assert.equal(pend.pending, true, 'a port forward is applied on trial')
  const countdown = trialBanner.locator('.countdown-revert')
  const first = await countdown.textContent()
  assert.match(first, /^\d+:\d\d$/)
  const minutes = (await apiJSON('/system')).commit_confirm_minutes
  const [m, s] = first.split(':').map(Number)
  assert.ok(m * 60 + s > 0 && m * 60 + s <= minutes * 60, `the countdown ${first} lies inside the ${minutes}-minute window`)
  assert.ok(pend.expires_utc, 'the box names its revert time')
  const left = Math.round((Date.parse(pend.expires_utc) - Date.now()) / 1000)
  assert.ok(Math.abs(left - (m * 60 + s)) <= 3, `the countdown ${first} counts to the box's revert time ${pend.expires_utc}`)
  assert.ok(pend.reason, 'the box names the change on trial')
  await trialBanner.getByText(pend.reason).waitFor()
  await until('the countdown ticks', async () => (await countdown.textContent()) !== first || first, 5000)
  await shot('portforward-trial')
  // On a phone the banner and its button fit the screen.
  await page.setViewportSize(PHONE)
  await trialBanner.getByRole('button', { name: 'Confirm now' }).waitFor()
  await noSideways('the trial banner')
  await shot('portforward-trial')
  await page.setViewportSize(WIDE)
  await trialBanner.getByRole('button', { name: 'Confirm now' }).click()
  await trialBanner.waitFor({ state: 'detached' })
  assert.equal((await apiJSON('/pending-confirm')).pending, false, 'confirmed')

  step('deleting it asks in the page, answered from the keyboard')
  await row.getByRole('button', { name: 'Delete' }).click()
  assert.ok((await dialog()).startsWith('Delete port forward 8443 → 192.168.1.20:443?'))
  await page.getByRole('status').filter({ hasText: 'Port forward deleted' }).waitFor()
  await page.locator('table.table tbody tr', { hasText: '8443' }).waitFor({ state: 'detached' })
  await trialBanner.waitFor({ timeout: 8000 })
  await trialBanner.getByRole('button', { name: 'Confirm now' }).click()
  await trialBanner.waitFor({ state: 'detached' })

  step('live connections: the browser\'s own flows across the veth, parsed, and dropped by source')
  const port = new URL(url).port || '443'
  const client = new URL(url).hostname.replace(/\.2$/, '.1')
  await open('/connections', 'Live connections', 'Live connections')
  await page.fill('input[name=conn_filter]', client)
  await page.press('input[name=conn_filter]', 'Enter')
  const flow = page.locator('table.table tbody tr', { hasText: `${client}:` }).filter({ hasText: `:${port}` }).first()
  await flow.waitFor()
  const cells = await flow.locator('td').allTextContents()
  assert.equal(cells[0], 'tcp', cells.join(' | '))
  assert.match(cells[1], new RegExp(`^${client.replace(/\./g, '\\.')}:\\d+$`))
  assert.equal(cells[2], `${new URL(url).hostname}:${port}`)
  assert.match(cells[3], /^[A-Z_]+$/, 'the TCP state')
  const listed = JSON.parse((await apiCall('GET', '/connections?ip=' + client)).text)
  assert.ok(listed.rows.length > 0 && listed.rows.every((r) => r.src && r.proto && !/flow entries have been shown/.test(r.raw)), 'every row is a parsed flow')
  // Bytes where the tracker counts them (accounting on), a dash where it does not.
  const counted = listed.rows.some((r) => /bytes=/.test(r.raw))
  assert.ok(listed.rows.every((r) => (r.bytes !== undefined) === /bytes=/.test(r.raw)), 'bytes exactly when the line has them')
  assert.match(cells[4], counted ? /^\d+(\.\d)? (B|KiB|MiB)$/ : /^—$/, 'the bytes column')
  await shot('connections-flows')
  const dropped = page.waitForResponse((r) => r.url().includes('/api/connections/') && r.request().method() === 'DELETE')
  await flow.getByRole('button', { name: 'Drop' }).click()
  assert.ok((await dialog()).startsWith(`Drop connection ${client}?`))
  const drop = await dropped
  assert.equal(new URL(drop.url()).searchParams.get('ip'), client, 'Drop names the flow\'s source')
  assert.equal(drop.status(), 200)
  await page.getByRole('status').filter({ hasText: 'Connection dropped' }).waitFor()
  // The console keeps talking to the box afterwards (a new flow is tracked).
  await page.getByRole('button', { name: 'Refresh' }).click()
  await flow.waitFor()

  step('logs: searching an address')
  await go('/logs?ip=203.0.113.9')
  await page.getByRole('button', { name: 'IP search' }).waitFor()
  assert.equal(await page.inputValue('input[name=ip]'), '203.0.113.9')
  await settled()
  await page.fill('input[name=ip]', '198.51.100.7')
  await page.press('input[name=ip]', 'Enter')
  await page.getByRole('button', { name: 'Search', exact: true }).waitFor()
  await settled()
  const banner = await page.locator('.error-box').allTextContents()
  const lines = await page.locator('.log-line').count()
  console.log(`   logs search: ${lines} lines${banner.length ? ', banner: ' + banner.join(' | ') : ''}`)
  if (!banner.length && !lines) await page.getByText('No matching log entries in the retained window.').waitFor()
  await shot('logs-search')
  assert.deepEqual(errors, [], 'console errors on the logs search')

  const totp = (secret) => execFileSync('oathtool', ['--totp', '-b', secret], { encoding: 'utf8' }).trim()
  const notRun = await partTwo({ page, welcome, settled, go, shot, step, apiCall, apiJSON, dialog, errors, tmp, serverPid: process.env.SERVER_PID, totp, until, WIDE, PHONE, state })
  // Every route these screens read is built: a check that could not run is a failure.
  assert.deepEqual(notRun, [], 'screen checks that could not run')

  step('an unconfirmed change is taken back, and the console says which')
  await page.setViewportSize(WIDE)
  const sys = await apiJSON('/system')
  assert.equal((await apiCall('PUT', '/system', { ...sys, commit_confirm_minutes: 1 })).status, 200)
  await open('/portforwards', 'Port forwards', 'Port forwards')
  await page.getByRole('button', { name: 'Add forward' }).click()
  await page.getByRole('dialog', { name: 'Add port forward' }).waitFor()
  assert.notEqual(await page.inputValue('select[name=wan_ip_id]'), '', 'the dialog starts on a WAN address')
  await page.fill('input[name=wan_port]', '8444')
  await page.fill('input[name=lan_host]', '192.168.1.21')
  await page.fill('input[name=lan_port]', '444')
  await page.getByRole('button', { name: 'Save', exact: true }).click()
  await trialBanner.waitFor({ timeout: 8000 })
  const trialFirst = await trialBanner.locator('.countdown-revert').textContent()
  assert.match(trialFirst, /^0:[0-5]\d$|^1:00$/, 'a one-minute window')
  await trialBanner.waitFor({ state: 'detached', timeout: 150000 })
  await until('the forward taken back', async () => !(await apiCall('GET', '/portforwards')).text.includes('8444') || 'still listed', 30000)
  await open('/blocked', 'Blocked IPs', 'Blocked IPs')
  await open('/portforwards', 'Port forwards', 'Port forwards')
  assert.equal(await page.locator('table.table tbody tr', { hasText: '8444' }).count(), 0)
  const after = await apiJSON('/pending-confirm')
  assert.ok(after.last_revert && after.last_revert.reason, `the box keeps its last revert: ${JSON.stringify(after)}`)
  const notice = page.locator('.banner.reverted')
  await notice.waitFor({ timeout: 15000 })
  await notice.getByText(`“${after.last_revert.reason}”`, { exact: false }).waitFor()
  await shot('revert-notice')
  // It stays on every screen, at both sizes, until dismissed.
  await page.setViewportSize(PHONE)
  await open('/dashboard', 'Dashboard', 'Dashboard')
  await notice.getByText(`“${after.last_revert.reason}”`, { exact: false }).waitFor()
  await noSideways('the revert notice')
  await shot('revert-notice')
  await page.setViewportSize(WIDE)
  await notice.getByRole('button', { name: 'Dismiss' }).click()
  await notice.waitFor({ state: 'detached' })
  await page.reload()
  await heading('Dashboard')
  await settled()
  assert.equal(await page.locator('.banner.reverted').count(), 0, 'a dismissed notice stays dismissed')
  const sysNow = await apiJSON('/system')
  assert.equal((await apiCall('PUT', '/system', { ...sysNow, commit_confirm_minutes: sys.commit_confirm_minutes })).status, 200)

  const told = { page, open, step, shot, apiCall, apiJSON, until, dialog, tmp, serverPid: process.env.SERVER_PID, WIDE, PHONE }
  await truth({ ...told, welcome })
  await settingsTruth(told)
  await forms(told)
  await words(told)
  await upstreamPresets(told)

  step('dashboard: throughput and events drawn from the sampler')
  await until('two metric samples', async () => (await apiJSON('/metrics')).length >= 3 || (await apiJSON('/metrics')).length, 60000)
  for (const view of [WIDE, PHONE]) {
    await page.setViewportSize(view)
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await page.locator('svg[data-chart=throughput] polyline').first().waitFor({ state: 'attached' })
    await page.locator('svg[data-chart=events]').waitFor({ state: 'attached' })
    assert.match(await page.locator('[data-stat=throughput] .stat-value').textContent(), /^(<0\.01|\d+(\.\d+)?) \/ (<0\.01|\d+(\.\d+)?)$/)
    assert.equal(await page.getByText('awaiting metrics').count(), 0)
    await noSideways('the dashboard with its charts')
    await shot('dashboard-charts')
  }
  await page.setViewportSize(WIDE)

  step('GeoIP on with no list loaded: the screen and the guide say nothing is enforced')
  const geo = await apiJSON('/geoip')
  assert.equal((await apiCall('PUT', '/geoip', { ...geo, enabled: 1 })).status, 200)
  const cc = (await apiJSON('/geoip/countries'))
  if (!(Array.isArray(cc) ? cc : cc.items || []).length) assert.equal((await apiCall('POST', '/geoip/countries', { cc: 'DE', enabled: 1 })).status, 200)
  await apiCall('POST', '/confirm', {})
  const loaded = (await apiJSON('/geoip/status')).countries.filter((c) => c.enabled).reduce((n, c) => n + c.cidrs, 0)
  assert.equal(loaded, 0, 'the feed service is out of reach here: nothing loads')
  for (const view of [WIDE, PHONE]) {
    await page.setViewportSize(view)
    await open('/filtering', 'GeoIP / firewall', 'GeoIP / firewall')
    await page.locator('[data-geoip=not-enforced]').getByText('Nothing is enforced yet.').waitFor()
    assert.equal(await page.getByText('GeoIP data last synced').count(), 0, 'no claim of a sync that loaded nothing')
    await noSideways('GeoIP with nothing loaded')
    await shot('filtering-not-enforced')
  }
  await page.setViewportSize(WIDE)
  await open('/welcome', welcome, 'Setup guide')
  await until('the guide loaded', async () => (await page.locator('.check', { hasText: 'Consider GeoIP filtering' }).getAttribute('data-done')) === 'false' || 'not yet', 20000)

  step('read-only: every changing control disabled with its reason, on every screen, both sizes')
  await page.getByRole('button', { name: 'Sign out' }).click()
  await page.waitForURL(/#\/login$/)
  await signIn('viewer', password)
  await page.waitForURL(/#\/(dashboard|welcome)$/)
  for (const view of [WIDE, PHONE]) {
    await page.setViewportSize(view)
    for (const [path, title, nav, name] of SCREENS) {
      await open(path, title, nav)
      await page.locator('.banner.readonly').waitFor()
      await readonlyLocked(path, name, view)
      // Every DNS tab has its own controls.
      if (path === '/dns') {
        for (const label of ['Categories', 'Allowlist', 'Blocklist', 'Blocked services', 'Clients', 'Query log', 'Threat IPs']) {
          await page.getByRole('tab', { name: label, exact: true }).click()
          await page.getByRole('tab', { name: label, exact: true, selected: true }).waitFor()
          await settled()
          await readonlyLocked(`/dns ${label}`, 'dns-' + label.toLowerCase().replace(/ /g, '-'), view)
          if (view === PHONE) await phoneFits(page, `/dns ${label}`)
        }
      }
    }
  }
  async function readonlyLocked(path, name, view) {
    const seen = await page.evaluate((reason) => {
      const main = document.querySelector('main')
      const open = [...main.querySelectorAll('button, input, select, textarea')].filter((el) =>
        !el.disabled && !el.closest('[data-read]') && el.getAttribute('role') !== 'tab' && !(el.readOnly && el.tagName !== 'BUTTON'))
      const locked = [...main.querySelectorAll('button:disabled, input:disabled, select:disabled')].filter((el) => el.title === reason)
      return { open: open.map((el) => `${el.tagName} ${(el.textContent || el.name || el.placeholder || el.getAttribute('aria-label') || '').trim().slice(0, 40)}`), locked: locked.length }
    }, READONLY_REASON)
    assert.deepEqual(seen.open, [], `${path} at ${view.width} px: controls a read-only account could use to change the box`)
    if (['/portforwards', '/settings', '/blocked', '/vpn', '/bandwidth', '/filtering', '/dns Allowlist', '/dns Threat IPs'].includes(path)) assert.ok(seen.locked > 0, `${path}: disabled controls say why`)
    await shot('readonly-' + name)
  }
  // Reading stays possible: the connections screen still refreshes and filters.
  await page.setViewportSize(WIDE)
  await open('/connections', 'Live connections', 'Live connections')
  assert.ok(await page.getByRole('button', { name: 'Refresh' }).isEnabled())
  const dropButton = page.getByRole('button', { name: 'Drop' }).first()
  if (await dropButton.count()) assert.equal(await dropButton.getAttribute('title'), READONLY_REASON)
  await page.getByRole('button', { name: 'Sign out' }).click()
  await page.waitForURL(/#\/login$/)
  await signInAdmin()
  await page.waitForURL(/#\/(dashboard|welcome)$/)

  step('without AdGuard Home: the DNS screens, the dashboard and the guide say so plainly')
  process.kill(Number(readFileSync(join(tmp, 'stub.pid'), 'utf8')), 'SIGTERM')
  await until('the box notices AdGuard Home is gone', async () => (await apiCall('GET', '/dns/stats')).status >= 500 || 'still answering', 30000)
  for (const view of [WIDE, PHONE]) {
    await page.setViewportSize(view)
    await open('/dns', 'DNS filtering', 'DNS filtering')
    await page.locator('[data-engine=down]').getByText(ENGINE_DOWN + '.').waitFor()
    await page.locator('[data-live=down]').getByText('Not reachable').waitFor()
    assert.equal(await page.locator('.dot.ok', { hasText: 'Live' }).count(), 0, 'no green live dot')
    assert.equal(await page.getByText('agh control credential').count(), 0, 'no developer text')
    await shot('dns-engine-down')
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await page.locator('[data-pill=dns]').getByText('DNS engine (AdGuard Home) not reachable').waitFor()
    assert.equal(await page.getByText('ad-blocking ON').count(), 0)
    await shot('dashboard-engine-down')
  }
  await page.setViewportSize(WIDE)
  await open('/welcome', welcome, 'Setup guide')
  await until('the guide agrees', async () => (await page.locator('.check', { hasText: 'Turn on ad/tracker blocking' }).getAttribute('data-done')) === 'false' || 'still done', 20000)

  // AdGuard Home's stand-in comes back, so the daemon's start below does not wait on it.
  stub = spawn('nsenter', ['-t', process.env.SERVER_PID, '-n', 'python3', new URL('agh_stub.py', import.meta.url).pathname, '3000', '8099', join(tmp, 'feeds')], { stdio: 'ignore' })
  await until('AdGuard Home answers again', async () => (await apiCall('GET', '/dns/stats')).status === 200 || 'not yet', 30000)

  step('the daemon stopped: one unreachable state for the whole shell, then back')
  await open('/dashboard', 'Dashboard', 'Dashboard')
  await page.locator('.rail [data-health=ok]').waitFor()
  writeFileSync(join(tmp, 'stopped-on-purpose'), '')
  process.kill(Number(readFileSync(join(tmp, 'serve.pid'), 'utf8')), 'SIGTERM')
  for (const view of [WIDE, PHONE]) {
    await page.setViewportSize(view)
    await page.locator('.banner.unreachable').waitFor({ timeout: 30000 })
    await page.locator('main.stale').waitFor()
    await page.locator('.health[data-health=bad]', { hasText: 'Box unreachable' }).first().waitFor({ state: 'attached' })
    assert.equal(await page.getByText('System healthy').count(), 0, 'the rail no longer says healthy')
    assert.equal(await page.getByText('Network error — daemon unreachable').count(), 0, 'one statement, not one box per screen')
    const faded = await page.evaluate(() => [...document.querySelectorAll('.stat, .pill')].every((el) => Number(getComputedStyle(el).opacity) < 1))
    assert.ok(faded, 'cards and pills are marked stale')
    await shot('unreachable-dashboard')
    // Moving around inside the console still works, and says the same.
    await page.evaluate(() => { location.hash = '#/connections' })
    await heading('Live connections')
    await page.locator('.banner.unreachable').waitFor()
    await shot('unreachable-connections')
    await page.evaluate(() => { location.hash = '#/dashboard' })
    await heading('Dashboard')
  }
  const resume = openSync(join(tmp, 'resume'), 'w')
  writeFileSync(resume, 'go\n')
  closeSync(resume)
  await page.locator('.banner.unreachable').waitFor({ state: 'detached', timeout: 60000 })
  await page.locator('main:not(.stale)').waitFor()
  await page.setViewportSize(WIDE)
  await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })

  step('an expired session: said so, and back to the same screen after sign-in')
  await page.evaluate(() => { location.hash = '#/blocked' })
  await heading('Blocked IPs')
  await browser.clearCookies()
  await page.waitForURL(/#\/login\?next=%2Fblocked&expired=1$/, { timeout: 30000 })
  await page.getByText('Your session expired.').waitFor()
  for (const view of [WIDE, PHONE]) { await page.setViewportSize(view); await shot('session-expired') }
  await page.setViewportSize(WIDE)
  await signInAdmin()
  await page.waitForURL(/#\/blocked$/)
  await heading('Blocked IPs')

  assert.deepEqual(browserDialogs, [], 'no browser alert() or confirm() anywhere')
  assert.deepEqual(errors, [], 'console errors')
  console.log('PASS')
} catch (e) {
  await shot('failure').catch(() => {})
  const boxes = await page.locator('.error-box').allTextContents().catch(() => [])
  if (boxes.length) console.error('error boxes on the page:', boxes)
  console.error('FAIL:', e.message)
  if (errors.length) console.error('console errors:', errors)
  if (browserDialogs.length) console.error('browser dialogs:', browserDialogs)
  process.exitCode = 1
} finally {
  await browser.close()
  if (stub) stub.kill()
}
