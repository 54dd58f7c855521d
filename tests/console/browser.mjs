// Drives the console in Debian's chromium: sign-in faults, the guard, every screen, a port
// forward through its dialog, a log search, then the DNS, VPN, bandwidth, settings, setup-guide
// and about screens (screens.mjs). Screenshots land in $SHOTS.
//   node browser.mjs URL TMPDIR        (WEB_DIR: the console's folder with node_modules)
import { createRequire } from 'node:module'
import { mkdirSync, readFileSync, rmSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import assert from 'node:assert/strict'
import { screens as partTwo } from './screens.mjs'

const require = createRequire(join(process.env.WEB_DIR, 'package.json'))
const { chromium } = require('playwright-core')
const [url, tmp] = process.argv.slice(2)
const shots = process.env.SHOTS
mkdirSync(shots, { recursive: true })
const password = readFileSync(join(tmp, 'password'), 'utf8').trim()
const totpSecret = readFileSync(join(tmp, 'totp'), 'utf8').trim()
const profile = join(tmp, 'chromium-profile')
rmSync(profile, { recursive: true, force: true })

const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  ignoreHTTPSErrors: true,
  viewport: { width: 1360, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
})
const page = browser.pages()[0] || (await browser.newPage())
page.setDefaultTimeout(20000)

// Console errors, except the browser's note on each non-2xx API reply (shown as banners).
const errors = []
page.on('console', (m) => {
  if (m.type() === 'error' && !/Failed to load resource: the server responded with a status of \d+/.test(m.text())) errors.push(m.text())
})
page.on('pageerror', (e) => errors.push(String(e)))
const dialogs = []
page.on('dialog', async (d) => { dialogs.push(d.message()); await d.accept() })

const step = (name) => console.log('== ' + name)
const shot = (name) => page.screenshot({ path: join(shots, name + '.png'), fullPage: true })
const go = async (path) => { await page.goto(url + '#' + path); }
const alertText = () => page.locator('.error-box').first().textContent()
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

  const screens = [
    ['/dashboard', 'Dashboard'], ['/portforwards', 'Port forwards'], ['/filtering', 'GeoIP / firewall'],
    ['/blocked', 'Blocked IPs'], ['/connections', 'Live connections'], ['/logs', 'Logs'],
  ]
  for (const [path, heading] of screens) {
    step('screen ' + path)
    await go(path)
    await page.getByRole('heading', { level: 1, name: heading, exact: true }).waitFor()
    await page.locator('.nav.current').filter({ hasText: heading }).waitFor()
    // Let the screen's first loads settle: no request in flight for a moment.
    await page.waitForLoadState('networkidle')
    const banner = await page.locator('.error-box').allTextContents()
    if (banner.length) console.log(`   ${path}: API banner: ${banner.join(' | ')}`)
    await shot(path.slice(1))
    assert.deepEqual(errors, [], `console errors on ${path}`)
  }

  step('a port forward through the dialog')
  await go('/portforwards')
  await page.waitForLoadState('networkidle')
  await page.getByRole('button', { name: 'Add forward' }).click()
  await page.getByRole('dialog', { name: 'Add port forward' }).waitFor()
  await page.fill('input[name=wan_port]', '8443')
  await page.fill('input[name=lan_host]', '192.168.1.20')
  await page.fill('input[name=lan_port]', '443')
  await page.fill('input[name=note]', 'e2e <b>web</b>')
  await shot('portforward-dialog')
  const probe = await apiCall('POST', '/portforwards', { wan_port: 'x' })
  dialogs.length = 0
  const save = page.getByRole('button', { name: 'Save', exact: true })
  if (probe.status === 501) {
    // The table engine is not in this build: the screen must say what the server said.
    const server = JSON.parse(probe.text).error
    await Promise.all([page.waitForEvent('dialog'), save.click()])
    assert.deepEqual(dialogs, [`Save failed: ${server}`])
    console.log(`   POST /api/portforwards answers 501: the screen alerted "${dialogs[0]}"`)
  } else {
    await save.click()
    await page.getByRole('status').filter({ hasText: 'Port forward published' }).waitFor()
    const row = page.locator('table.table tbody tr', { hasText: '8443' })
    await row.waitFor()
    // The note is shown as text, never as markup.
    assert.equal(await row.locator('b').count(), 0)
    await shot('portforward-created')
    dialogs.length = 0
    await row.getByRole('button', { name: 'Delete' }).click()
    await page.getByRole('status').filter({ hasText: 'Port forward deleted' }).waitFor()
    assert.ok(dialogs[0].startsWith('Delete port forward 8443 → 192.168.1.20:443?'))
    // The deleted row leaves the list.
    await page.locator('table.table tbody tr', { hasText: '8443' }).waitFor({ state: 'detached' })
  }

  step('logs: searching an address')
  await go('/logs?ip=203.0.113.9')
  await page.getByRole('button', { name: 'IP search' }).waitFor()
  assert.equal(await page.inputValue('input[name=ip]'), '203.0.113.9')
  await page.waitForLoadState('networkidle')
  await page.fill('input[name=ip]', '198.51.100.7')
  await page.press('input[name=ip]', 'Enter')
  await page.getByRole('button', { name: 'Search', exact: true }).waitFor()
  await page.waitForLoadState('networkidle')
  const banner = await page.locator('.error-box').allTextContents()
  const lines = await page.locator('.log-line').count()
  console.log(`   logs search: ${lines} lines${banner.length ? ', banner: ' + banner.join(' | ') : ''}`)
  if (!banner.length && !lines) await page.getByText('No matching log entries in the retained window.').waitFor()
  await shot('logs-search')
  assert.deepEqual(errors, [], 'console errors on the logs search')

  const totp = (secret) => execFileSync('oathtool', ['--totp', '-b', secret], { encoding: 'utf8' }).trim()
  const notRun = await partTwo({ page, go, shot, step, apiCall, dialogs, errors, tmp, serverPid: process.env.SERVER_PID, totp })
  // Every route these screens read is built: a check that could not run is a failure.
  assert.deepEqual(notRun, [], 'screen checks that could not run')

  step('a revoked session ends at sign-in')
  await browser.clearCookies()
  await go('/blocked')
  await page.waitForURL(/#\/login$/, { timeout: 30000 })
  console.log('PASS')
} catch (e) {
  await shot('failure').catch(() => {})
  const boxes = await page.locator('.error-box').allTextContents().catch(() => [])
  if (boxes.length) console.error('error boxes on the page:', boxes)
  console.error('FAIL:', e.message)
  if (errors.length) console.error('console errors:', errors)
  process.exitCode = 1
} finally {
  await browser.close()
}
