// The console's DNS, VPN, bandwidth, settings, setup-guide and about screens against the real
// daemon. Each check first asks the API itself; where a read fails the screen must show the
// server's own words, and the check is listed as not run (which fails the test).
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'

export async function screens(t) {
  const { page, settled, go, shot, step, apiCall, dialog, errors, serverPid, until, WIDE, PHONE } = t
  const notRun = []
  const note = (text) => page.getByRole('status').filter({ hasText: text }).first().waitFor()
  const errorBox = (text) => page.locator('.error-box').filter({ hasText: text }).first().waitFor()
  const status = async (path) => {
    const r = await apiCall('GET', path)
    let error = ''
    try { error = JSON.parse(r.text).error || '' } catch { error = r.text }
    return { status: r.status, error }
  }
  // A read the screen needs: true when it answers; otherwise the screen must show its text.
  async function needs(path, what) {
    const s = await status(path)
    if (s.status < 300) return true
    await errorBox(s.error)
    notRun.push(`${what}: GET /api${path} answers ${s.status} "${s.error}" (shown on the screen)`)
    return false
  }
  const inServer = (args) => execFileSync('nsenter', ['-t', serverPid, '-n', ...args], { encoding: 'utf8' })
  const dig = (name) => /status: (\w+)/.exec(inServer(['dig', '@127.0.0.1', '-p', '5356', '+time=6', '+tries=1', name, 'A']))?.[1]
  const screenShot = async (name) => { await settled(); await shot(name) }
  // No emoji or other glyph this box's fonts may lack: icons are drawn inline.
  const noMissingGlyphs = async (what) => {
    const odd = await page.evaluate(() => (document.querySelector('main').innerText.match(/\p{Extended_Pictographic}/gu) || []).join(' '))
    assert.equal(odd, '', `${what}: characters that need an emoji font`)
  }
  const heading = (name) => page.getByRole('heading', { level: 1, name, exact: true }).waitFor()
  const tab = (name) => page.getByRole('tab', { name, exact: true }).click()

  // The test feed list is served from the browser's side of the veth, a host on the box's
  // network (browser.sh, port 8099): the box refuses to fetch feeds from itself.
  try {
    step('DNS: every tab opens')
    await go('/dns')
    await heading('DNS filtering')
    if (await needs('/dns/stats', 'DNS overview figures')) await page.getByText('Blocked rate').waitFor()
    await screenShot('dns-overview')
    for (const [label, name] of [['Categories', 'dns-categories'], ['Allowlist', 'dns-allowlist'], ['Blocklist', 'dns-blocklist'],
      ['Blocked services', 'dns-services'], ['Clients', 'dns-clients'], ['Query log', 'dns-querylog'], ['Threat IPs', 'dns-threat']]) {
      await tab(label)
      await page.getByRole('tab', { name: label, exact: true, selected: true }).waitFor()
      await noMissingGlyphs(label)
      await screenShot(name)
    }
    await tab('Categories')
    // The simple view's cards and the advanced view's groups carry drawn icons.
    await page.getByRole('button', { name: 'Simple', exact: true }).click()
    await page.locator('.protect-icon svg').first().waitFor()
    assert.equal(await page.locator('.protect-icon svg').count(), await page.locator('.protect').count(), 'every protection card has its icon')
    await screenShot('dns-categories-simple')
    await page.setViewportSize(PHONE)
    await screenShot('dns-categories-simple')
    await page.setViewportSize(WIDE)
    assert.deepEqual(errors, [], 'console errors on the DNS tabs')

    step('DNS: the threat list\'s "Refresh now" fetches at once, even right after a fetch')
    // A list served from the browser's side; a fetched feed is not due again for a day, so
    // only a forced fetch sees the list grow.
    const threatList = join(t.tmp, 'feeds', 'threat-e2e.txt')
    writeFileSync(threatList, '192.0.2.0/24\n198.51.100.7\n')
    const made = await apiCall('POST', '/threat/feeds', { name: 'e2e threat', url: 'http://10.199.88.1:8099/threat-e2e.txt',
      category: 'malware', direction: 'outbound', enabled: 1, refresh_hours: 24 })
    assert.ok(made.status < 300, `the test threat feed is accepted: ${made.status} ${made.text}`)
    await go('/dns')
    await heading('DNS filtering')
    await tab('Threat IPs')
    const threatRow = page.locator('tr', { hasText: 'e2e threat' })
    const threatIPs = () => threatRow.locator('td').nth(3).textContent()
    const refreshNow = async () => {
      const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/threat/refresh') && r.request().method() === 'POST')
      await page.getByRole('button', { name: 'Refresh now' }).click()
      assert.equal((await refreshed).status(), 200)
      await note('Threat feeds refreshed')
    }
    await refreshNow()
    await until('the threat list fetched', async () => (await threatIPs()) === '2' || (await threatIPs()), 10000)
    await threatRow.getByText('ok', { exact: true }).waitFor()
    writeFileSync(threatList, '192.0.2.0/24\n198.51.100.7\n198.51.100.8\n')
    await refreshNow()
    assert.equal(await threatIPs(), '3', 'the second refresh fetched the list again')
    await screenShot('dns-threat-refreshed')
    const threatFeeds = JSON.parse((await apiCall('GET', '/threat/feeds')).text)
    const feedId = (Array.isArray(threatFeeds) ? threatFeeds : threatFeeds.items).find((f) => f.name === 'e2e threat')?.id
    const gone = await apiCall('DELETE', '/threat/feeds/' + feedId)
    assert.ok(gone.status < 300, `the test threat feed is removed: ${gone.status} ${gone.text}`)

    step('DNS: a custom feed through the screen, enforced by the forwarder; switched off and on')
    await tab('Categories')
    await page.getByRole('button', { name: 'Advanced', exact: true }).click()
    const cap = await status('/dns/capacity')
    if (cap.status === 200 && JSON.parse((await apiCall('GET', '/dns/capacity')).text).ceiling > 0) {
      await page.locator('.capacity').getByText('domains loaded').waitFor()
      assert.ok(await page.locator('.capbar span').count() === 1, 'the capacity bar is drawn')
    } else notRun.push(`capacity bar: GET /api/dns/capacity answers ${cap.status} "${cap.error}"`)
    // The maker's feed service is out of reach here: switch its feeds off through each group's
    // "Disable all", so a refresh cycle only fetches the list served above.
    for (const head of await page.locator('.group-head').all()) {
      const on = /(\d+)\/\d+ on/.exec(await head.textContent())
      if (!on || on[1] === '0') continue
      await head.getByRole('button', { name: 'Disable all' }).click()
      await page.getByRole('status').filter({ hasText: /^Disabled all .* feeds$/ }).first().waitFor({ timeout: 60000 })
    }
    await page.locator('.group-head .cat-name svg').first().waitFor()
    await noMissingGlyphs('the advanced categories')
    await until('every catalog feed off', async () => !(await page.locator('.group-head').allTextContents()).some((t) => /[1-9]\d*\/\d+ on/.test(t)) || 'some still on', 30000)
    await page.getByRole('button', { name: 'Advanced: add a custom feed' }).click()
    await page.fill('input[name=feed_name]', 'e2e list')
    await page.fill('input[name=feed_url]', 'http://10.199.88.1:8099/e2e.txt')
    await page.getByRole('button', { name: 'Add feed' }).click()
    await note('Custom feed added')
    const feedRow = page.locator('tr', { hasText: 'e2e list' })
    await feedRow.waitFor()
    // A change kicks the feed worker; the screen's refresh runs a cycle at once as well, so the
    // check does not wait on the worker's own timer.
    const refreshAll = async () => {
      await page.getByRole('button', { name: 'Refresh all' }).click()
      await page.getByRole('status').filter({ hasText: 'All feeds refreshed' }).waitFor({ timeout: 60000 })
    }
    await feedRow.getByRole('button', { name: 'Refresh' }).click()
    await page.getByRole('status').filter({ hasText: 'e2e list refreshed' }).waitFor({ timeout: 60000 })
    await until('blocked-e2e.test through the forwarder', () => dig('blocked-e2e.test') === 'NXDOMAIN' || dig('blocked-e2e.test'))
    await feedRow.getByText('Active').waitFor()
    await screenShot('dns-categories-advanced')
    await feedRow.getByRole('switch').click()
    await note('e2e list disabled')
    await refreshAll()
    await until('blocked-e2e.test once the feed is off', () => dig('blocked-e2e.test') !== 'NXDOMAIN' || 'NXDOMAIN')
    await feedRow.getByRole('switch').click()
    await note('e2e list enabled')
    await refreshAll()
    await until('blocked-e2e.test once the feed is on again', () => dig('blocked-e2e.test') === 'NXDOMAIN' || dig('blocked-e2e.test'))

    step('DNS: an allow rule through the Allowlist tab lets its name through the forwarder')
    assert.equal(dig('allowed-e2e.test'), 'NXDOMAIN', 'the feed blocks it first')
    await tab('Allowlist')
    await page.getByRole('button', { name: 'Add', exact: true }).click()
    await page.getByRole('dialog', { name: 'Add allow rule' }).waitFor()
    await page.fill('input[name=pattern]', 'allowed-e2e.test')
    await page.fill('input[name=note]', 'e2e <i>note</i>')
    await page.getByRole('dialog').getByRole('button', { name: 'Add', exact: true }).click()
    await note('Rule added')
    if (await needs('/dns/allowlist?q=&page=1&size=20&client_id=0', 'allowlist rows')) {
      const ruleRow = page.locator('tr', { hasText: 'allowed-e2e.test' })
      await ruleRow.waitFor()
      assert.equal(await ruleRow.locator('i').count(), 0, 'the note is text')
    }
    await screenShot('dns-allowlist-rule')
    await tab('Categories')
    await refreshAll()
    await until('allowed-e2e.test after the allow rule', () => dig('allowed-e2e.test') !== 'NXDOMAIN' || 'NXDOMAIN')
    assert.equal(dig('blocked-e2e.test'), 'NXDOMAIN', 'the rest of the feed stays blocked')

    step('DNS: a block rule and a client through their dialogs')
    await tab('Blocklist')
    await page.getByRole('button', { name: 'Add', exact: true }).click()
    await page.fill('input[name=pattern]', 'rule-e2e.test')
    await page.getByRole('dialog').getByRole('button', { name: 'Add', exact: true }).click()
    await note('Rule added')
    if (await needs('/dns/blocklist?q=&page=1&size=20&client_id=0', 'blocklist rows')) await page.locator('tr', { hasText: 'rule-e2e.test' }).waitFor()
    await tab('Clients')
    await page.getByRole('button', { name: 'Add client' }).click()
    await page.fill('input[name=client_name]', 'Kids tablet')
    await page.fill('input[name=client_identifier]', '10.20.0.5')
    await page.getByRole('dialog').getByRole('button', { name: 'Add', exact: true }).click()
    await note('Client added')
    await page.locator('tr', { hasText: '10.20.0.5' }).waitFor()
    await tab('Blocked services')
    if (await needs('/dns/services/available', 'blocked services list')) await page.getByPlaceholder('Filter services…').waitFor()
    await tab('Query log')
    if (await needs('/dns/querylog?limit=50', 'query log rows')) await page.locator('table.table, .empty').first().waitFor()
    assert.deepEqual(errors, [], 'console errors on the DNS actions')

    step('VPN: a pairing window with its code and countdown')
    await go('/vpn')
    await heading('VPN')
    await page.getByText('paired with a one-time code over a Noise handshake').waitFor()
    assert.equal(await page.getByText('PAKE').count(), 0)
    const open = await apiCall('POST', '/vpn/pairing/open', {})
    if (open.status === 200) {
      await page.getByRole('button', { name: 'Open pairing window' }).click()
      const code = page.locator('input[name=pairing_code]')
      await code.waitFor()
      assert.match(await code.inputValue(), /\S{4,}/)
      const first = await page.locator('.countdown').textContent()
      assert.match(first, /^\d+:\d\d$/)
      await until('the countdown ticks', async () => (await page.locator('.countdown').textContent()) !== first || first, 10000)
      await page.getByText('window open', { exact: true }).waitFor()
      await page.getByText('pairing window open', { exact: true }).waitFor()
    } else {
      const server = JSON.parse(open.text).error
      await page.getByRole('button', { name: 'Open pairing window' }).click()
      assert.equal(await dialog(), 'Could not open pairing window: ' + server)
      notRun.push(`pairing window: POST /api/vpn/pairing/open answers ${open.status} "${server}" (said so)`)
    }
    const peers = JSON.parse((await apiCall('GET', '/vpn/pairing/status')).text).peers || []
    // browser.sh stored a peer paired long ago that never completed a handshake.
    const lost = peers.find((p) => p.name === 'lost-box')
    assert.ok(lost && lost.unconfirmed === true && lost.state === 'not confirmed by the other box', 'the lost peer is not confirmed')
    const lostRow = page.locator('[data-peer-state=unconfirmed]', { hasText: 'lost-box' })
    await lostRow.getByText('not confirmed by the other box').waitFor()
    await lostRow.getByRole('button', { name: 'Remove' }).waitFor()
    await screenShot('vpn')

    step('bandwidth: shaping saved, a cap added')
    await go('/bandwidth')
    await heading('Bandwidth')
    // The screen's own load must not land on top of the typed value.
    await settled()
    await page.fill('input[name=wan_up_kbit]', '40000')
    await page.getByRole('button', { name: 'Save shaping' }).click()
    await note('Shaping settings saved')
    assert.equal(JSON.parse((await apiCall('GET', '/shaping')).text).wan_up_kbit, 40000)
    await page.getByRole('button', { name: 'Add per-IP cap' }).click()
    await page.fill('input[name=lan_ip]', '192.168.1.50')
    await page.fill('input[name=up_kbit]', '2000')
    await page.getByRole('dialog').getByRole('button', { name: 'Save' }).click()
    await note('Per-IP cap saved')
    await page.locator('tr', { hasText: '192.168.1.50' }).getByText('2,000 kbit/s').waitFor()
    await needs('/bandwidth/usage', 'live usage')
    await screenShot('bandwidth')

    await settings({ ...t, note, errorBox, status, needs, notRun, heading, screenShot })

    step('setup guide: the checklist follows the box')
    await go('/welcome')
    await heading(await t.welcome())
    const item = (title) => page.locator('.check', { hasText: title })
    const users = JSON.parse((await apiCall('GET', '/users')).text)
    const enrolled = (Array.isArray(users) ? users : users.items).some((u) => u.totp_enabled)
    await until('checklist loaded', async () => (await item('Enable two-factor auth').getAttribute('data-done')) === String(enrolled) || 'not yet', 20000)
    assert.equal(await item('Turn on ad/tracker blocking').locator('button').count() + (await item('Turn on ad/tracker blocking').getAttribute('data-done') === 'true' ? 1 : 0), 1)
    const geo = JSON.parse((await apiCall('GET', '/geoip')).text)
    const geoLoaded = JSON.parse((await apiCall('GET', '/geoip/status')).text).countries.filter((c) => c.enabled).reduce((n, c) => n + c.cidrs, 0)
    assert.equal(await item('Consider GeoIP filtering').getAttribute('data-done'), String(!!geo.enabled && geoLoaded > 0))
    const mgmt = JSON.parse((await apiCall('GET', '/mgmt')).text)
    const wanOn = (Array.isArray(mgmt) ? mgmt : mgmt.items).some((m) => m.iface === 'wan' && m.enabled)
    assert.equal(await item('Review WAN management exposure').getAttribute('data-done'), String(!wanOn))
    await screenShot('welcome')
    await page.getByRole('button', { name: 'Enable it →' }).click()
    await page.getByRole('button', { name: 'Turn on ad & tracker blocking' }).click()
    await page.locator('.error-box, .panel-title:has-text("Ad & tracker blocking is ON")').first().waitFor()
    const adErr = await page.locator('.error-box').allTextContents()
    if (adErr.length) notRun.push(`setup guide ad-blocking step: "${adErr[0]}"`)
    await screenShot('welcome-ads')

    step('about')
    await go('/about')
    await heading('About')
    await page.locator('td', { hasText: 'KelvoraDNS' }).waitFor()
    await screenShot('about')
    assert.deepEqual(errors, [], 'console errors on the part-two screens')
  } finally {
    // nothing to stop: the stand-ins end with the daemon's namespace
  }
  return notRun
}

async function settings(t) {
  const { page, settled, go, step, apiCall, apiJSON, dialog, note, errorBox, needs, notRun, heading, screenShot, until, totp, PHONE, WIDE } = t
  const panel = (title) => page.locator('section.panel', { has: page.locator('h2', { hasText: title }) })
  step('settings: every panel loads')
  await go('/settings')
  await heading('Settings')
  await settled()
  for (const [path, what] of [['/ssh', 'SSH switch'], ['/settings/branding', 'branding'], ['/settings/logs-storage', 'logs storage'],
    ['/alerts', 'alert rules'], ['/snapshots', 'snapshots'], ['/backup/status', 'nightly export status']]) await needs(path, what)
  await screenShot('settings')

  step('settings: branding, system, block page, integrations, retention, network save one value')
  const brand = await apiCall('GET', '/settings/branding')
  if (brand.status === 200) {
    await page.fill('input[name=product_name]', 'E2E <i>Box</i>')
    await panel('Branding').getByRole('button', { name: 'Save name' }).click()
    // The box stores its own cleaned form of the name; the console shows what it stored.
    await page.getByRole('status').filter({ hasText: /^Display name saved · / }).first().waitFor()
    const stored = JSON.parse((await apiCall('GET', '/settings/branding')).text).product_name
    assert.ok(stored.startsWith('E2E'), stored)
    assert.equal(await page.locator('.rail .brand-name').textContent(), stored, 'the rail shows the stored name as text')
    assert.equal(await page.locator('.brand-name i').count(), 0)
    assert.equal(await page.title(), stored + ' — firewall console')
  }
  await page.fill('input[name=ntp_server]', 'time.e2e.test')
  await panel('System').getByRole('button', { name: 'Save system' }).click()
  await note('System settings saved')
  assert.equal(JSON.parse((await apiCall('GET', '/system')).text).ntp_server, 'time.e2e.test')

  const bp = panel('Block page')
  await bp.getByRole('switch').first().click()
  await bp.locator('select[name=block_preset]').selectOption('custom')
  const markup = '<b>Ask the office</b><script>alert(1)</script>'
  await bp.locator('textarea[name=block_text]').fill(markup)
  const preview = bp.locator('.block-preview')
  assert.equal(await preview.textContent(), markup, 'the preview shows the markup as text')
  assert.equal(await preview.locator('b, script').count(), 0, 'nothing of it is rendered')
  await bp.getByRole('button', { name: 'Save block page' }).click()
  await note('Block page enabled')
  assert.equal(JSON.parse((await apiCall('GET', '/settings/block-page')).text).text, markup)

  await page.fill('input[name=syslog_host]', '192.0.2.10')
  await panel('Integrations').getByRole('button', { name: 'Save integrations' }).click()
  await note('Integrations saved')
  const traffic = page.locator('tr[data-stream=traffic]')
  if (await traffic.count()) {
    await traffic.locator('input').first().fill('21')
    await traffic.getByRole('button', { name: 'Save' }).click()
    await note('Retention saved for traffic')
  }
  await panel('Network').getByRole('button', { name: 'Save LAN interface' }).click()
  await note('LAN interface saved')

  step('settings: the listener guard keeps every admin from being locked out')
  // Only the TOTP-enrolled second account would satisfy the guard; remove it first.
  await page.locator('tr[data-user=ops]').getByRole('button', { name: 'Delete' }).click()
  assert.equal(await dialog(), 'Delete user ops?')
  await note('User deleted')
  await page.locator('tr[data-user=ops]').waitFor({ state: 'detached' })
  const lan = page.locator('tr[data-iface=lan]')
  const puts = []
  page.on('request', (r) => { if (r.method() === 'PUT' && r.url().includes('/api/mgmt/')) puts.push(r.url()) })
  await lan.getByRole('switch', { name: 'lan force 2FA' }).click()
  await lan.getByRole('button', { name: 'Save' }).click()
  const lockout = await dialog()
  assert.ok(lockout.startsWith('Set up two-factor auth on an admin account first.'), lockout)
  assert.equal(await lan.getByRole('switch', { name: 'lan force 2FA' }).getAttribute('aria-checked'), 'false', 'the switch goes back')
  assert.deepEqual(puts, [], 'nothing was sent')
  // A refusal is shown in the server's own words.
  await lan.locator('input').nth(1).fill('0')
  const mgmtRow = JSON.parse((await apiCall('GET', '/mgmt')).text)
  const lanRow = (Array.isArray(mgmtRow) ? mgmtRow : mgmtRow.items).find((m) => m.iface === 'lan')
  const refusal = await apiCall('PUT', '/mgmt/lan', { ...lanRow, rate_limit: 0 })
  assert.equal(refusal.status, 400, 'the server refuses a listener without a login rate')
  await lan.getByRole('button', { name: 'Save' }).click()
  assert.equal(await dialog(), 'Save failed: ' + JSON.parse(refusal.text).error)

  step('settings: two-factor enrolment for admin')
  await page.goto(page.url())
  await heading('Settings')
  await settled()
  const secretBox = page.locator('input[name=totp_secret]')
  await page.locator('tr[data-user=admin]').getByRole('button', { name: 'Set up 2FA' }).click()
  await secretBox.or(page.getByRole('alertdialog')).first().waitFor()
  if (await page.getByRole('alertdialog').count()) {
    const said = await dialog()
    assert.ok(said.startsWith('2FA setup failed: '), said)
    notRun.push(`two-factor enrolment: the screen said "${said}"`)
  } else {
    const secret = await secretBox.inputValue()
    t.state.adminTotp = secret
    t.state.adminTotpStep = Math.floor(Date.now() / 30000)
    await page.fill('input[name=totp_code]', totp(secret))
    await page.getByRole('button', { name: 'Enable 2FA' }).click()
    await note('2FA enabled')
    await page.locator('tr[data-user=admin]').getByText('enabled', { exact: true }).waitFor()
  }

  step('settings: a snapshot taken and rolled back through the screen')
  const snaps = await apiCall('GET', '/snapshots')
  if (snaps.status === 200) {
    await page.fill('input[name=snapshot_label]', 'e2e-before')
    await page.getByRole('button', { name: 'Take snapshot' }).click()
    await note('Snapshot taken')
    const row = page.locator('tr', { hasText: 'e2e-before' })
    await row.waitFor()
    const downloading = page.waitForEvent('download')
    await row.getByRole('button', { name: 'Download' }).click()
    assert.ok((await dialog()).includes('password hashes, TOTP secrets and the WireGuard private key'), 'the secrets warning comes first')
    const download = await downloading
    assert.match(download.suggestedFilename(), /^snapshot-\d+\.json$/)
    await page.fill('input[name=ntp_server]', 'time.after-snapshot.test')
    await panel('System').getByRole('button', { name: 'Save system' }).click()
    await note('System settings saved')
    await row.getByRole('button', { name: 'Roll back' }).click()
    const question = await dialog()
    assert.ok(question.startsWith('Roll back to snapshot from '), question)
    await note('Rolled back')
    await until('the rolled-back NTP server', async () => JSON.parse((await apiCall('GET', '/system')).text).ntp_server === 'time.e2e.test' || 'not yet', 30000)
  } else notRun.push(`snapshot and rollback: GET /api/snapshots answers ${snaps.status}`)

  step('settings: the configuration export warns about its secrets')
  const exp = await apiCall('GET', '/backup/export')
  const wait = exp.status === 200 ? page.waitForEvent('download') : null
  await panel('Backup & reset').getByRole('button', { name: 'Export configuration' }).click()
  assert.ok((await dialog()).includes('password hashes, TOTP secrets and the WireGuard private key'))
  await page.getByText('Export writes the full intent').waitFor()
  if (wait) assert.equal((await wait).suggestedFilename(), 'corvane-backup.json')
  else notRun.push(`backup export download: GET /api/backup/export answers ${exp.status}`)

  const alerts = await apiCall('GET', '/alerts')
  if (alerts.status === 200) {
    step('settings: an alert rule switched through the screen')
    const first = JSON.parse(alerts.text).rules[0]
    await page.locator(`tr[data-event=${first.event}]`).getByRole('switch').click()
    await note('Alert rules saved')
  } else notRun.push(`alert rule switch: GET /api/alerts answers ${alerts.status}`)
  await screenShot('settings-saved')

  step('settings: sub-navigation to each section, at both sizes')
  // No trial banner coming in after a jump and moving the bars: the saves above are confirmed.
  await apiCall('POST', '/confirm', {})
  await page.locator('.banner.trial').waitFor({ state: 'detached', timeout: 20000 })
  for (const view of [WIDE, PHONE]) {
    await page.setViewportSize(view)
    for (const [label, key] of [['Users', 'users'], ['Snapshots', 'snapshots'], ['General', 'general']]) {
      // Just below the sticky bars, however tall the wrapped section bar is. Bars that change
      // height after the jump (a slow box's notice coming or going) move the section, and the
      // operator would jump again: so does this, a few times at most.
      let landed
      for (let jumps = 0; jumps < 3 && landed !== true; jumps++) {
        await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('link', { name: label, exact: true }).click()
        await page.waitForURL(new RegExp(`section=${key}$`))
        try {
          await until(`the ${label} section just below the bars`, async () => {
            const [top, below] = await page.locator(`[data-section=${key}]`).evaluate((el) =>
              [el.getBoundingClientRect().top, document.querySelector('nav.subnav').getBoundingClientRect().bottom])
            return (top >= below - 2 && top < below + 40) || `top ${top}, bars end at ${below}`
          }, 5000)
          landed = true
        } catch (e) {
          landed = e
        }
      }
      if (landed !== true) throw landed
      await page.getByRole('navigation', { name: 'Settings sections' }).locator('a.active', { hasText: label }).waitFor()
      if (key !== 'general') await screenShot('settings-' + key)
    }
  }
  await page.setViewportSize(WIDE)
  // A link opens the page at its section.
  await go('/settings?section=backup')
  await heading('Settings')
  // The last section may not reach the top: then the page is scrolled to its end.
  await until('the backup section in view', async () => {
    const [top, end, height] = await page.locator('[data-section=backup]').evaluate((el) =>
      [el.getBoundingClientRect().top, window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2, window.innerHeight])
    return (top >= -2 && (top < 140 || (end && top < height))) || top
  }, 10000)

  step('settings: the snapshot list hides internal passes by default and keeps every row')
  const allSnaps = await apiJSON('/snapshots')
  const internal = allSnaps.filter((x) => x.kind === 'apply' && ['vpn pairing window open', 'vpn pairing window closed', 'feed/geoip refresh'].includes(x.label))
  assert.ok(internal.length > 0, 'the pairing window opened above left its snapshots')
  const snapRows = page.locator('tr[data-snapshot]')
  await until('the filtered list', async () => (await snapRows.count()) === allSnaps.length - internal.length || await snapRows.count(), 10000)
  assert.equal(await page.locator('tr[data-snapshot]', { hasText: 'vpn pairing window open' }).count(), 0)
  await page.getByText(`${internal.length} internal pass${internal.length === 1 ? '' : 'es'} hidden`).waitFor()
  await page.getByLabel('Show internal passes').check()
  await until('every row', async () => (await snapRows.count()) === allSnaps.length || await snapRows.count(), 10000)
  await screenShot('settings-snapshots-all')
  await page.getByLabel('Show internal passes').uncheck()
  void errorBox
}
