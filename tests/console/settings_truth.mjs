// The settings screen reads each of its sections for itself: a section whose read failed says
// so with a Retry, one still waiting says it is loading, and neither shows its "nothing here"
// text or a form of blanks that a Save would send over the stored values.
import assert from 'node:assert/strict'
import { stepRunner } from './truth.mjs'

// Every panel that shows something the box holds (Backup & reset only acts).
const PANELS = ['Branding', 'System', 'Block page', 'Logs storage', 'Panic switch', 'Management listeners', 'Network',
  'WAN IPs', 'LAN subnets', 'Users', 'Integrations', 'Log retention', 'Alerts', 'Snapshots', 'Nightly export']
// What the panels say when the box holds nothing, and the fields of their forms.
const NOTHING = ['No retention policies.', 'No snapshots yet.', 'No users.', 'No WAN IPs configured.', 'No additional subnets.',
  'No management listeners.', 'No alerts have fired yet.', 'No alert targets.', /internal pass(es)? hidden/]
const FIELDS = ['product_name', 'ntp_server', 'commit_confirm_minutes', 'block_preset', 'lan_address', 'syslog_host', 'export_path']

export async function settingsTruth(t) {
  const { page, open, shot, apiJSON, until, WIDE } = t
  const { run, failures } = stepRunner(t)
  const panel = (title) => page.locator('section.panel').filter({ has: page.locator('h2.panel-title', { hasText: new RegExp('^' + title) }) })
  // A matcher of one API path (unroute wants the very matcher given to route).
  const api = (path) => (u) => new URL(u).pathname === '/api' + path
  const rows = (x) => (Array.isArray(x) ? x : x.items || x.rows || [])
  // The screen built anew from another one, so its reads go out under the routes just set.
  async function settingsUnder(routes) {
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await routes()
    await page.evaluate(() => { location.hash = '#/settings' })
    await page.getByRole('heading', { level: 1, name: 'Settings', exact: true }).waitFor()
  }
  async function saysNothing(where) {
    for (const text of NOTHING) assert.equal(await page.getByText(text).count(), 0, `${where}: "${text}" shown`)
  }
  async function noForms(where) {
    for (const name of FIELDS) assert.equal(await page.locator(`main [name=${name}]`).count(), 0, `${where}: the ${name} field is shown`)
    for (const text of ['Engage panic', 'Disengage panic'])
      assert.equal(await page.getByRole('button', { name: text }).count(), 0, `${where}: "${text}" offered`)
    assert.equal(await page.getByRole('switch', { name: 'SSH password login' }).count(), 0, `${where}: the SSH switch is shown`)
  }
  // What the box holds, shown again: the seeded streams, the snapshots, a form's stored value.
  async function shownAgain() {
    const streams = rows(await apiJSON('/logs/retention')).map((r) => r.stream)
    assert.ok(streams.length > 0, 'retention streams to show')
    for (const s of streams) await page.locator(`tr[data-stream=${s}]`).waitFor({ timeout: 15000 })
    await page.locator('tr[data-snapshot]').first().waitFor({ timeout: 15000 })
    const sys = await apiJSON('/system')
    await until('the stored NTP server in its field', async () =>
      (await page.locator('input[name=ntp_server]').inputValue().catch(() => 'no field')) === sys.ntp_server || 'not yet', 15000)
  }

  // Once the box answers again the shell may read every section anew on its own, and the
  // page moves under the pointer while it does: the button's own click is what is asked for
  // (whether it lands is the outcome's to show), and a section read again already has none.
  const retryWhileTheShellMayRefresh = async (section) => {
    const retry = section.getByRole('button', { name: 'Retry' })
    if (await retry.count()) await retry.dispatchEvent('click').catch(() => {})
  }

  await page.setViewportSize(WIDE)
  const sys = await apiJSON('/system')
  assert.ok(sys.ntp_server, 'a stored NTP server, to tell from a blank field')

  await run('settings: every read refused, each section says it failed with a Retry, never empty or a blank form', async () => {
    try {
      await settingsUnder(() => page.route('**/api/**', (route) => route.abort('connectionrefused')))
      for (const title of PANELS) {
        const failed = panel(title).locator('[data-load=failed]')
        await failed.first().waitFor({ timeout: 15000 }).catch(() => assert.fail(`${title}: no failed read shown`))
        assert.match(await failed.first().textContent(), /Not loaded — The box did not answer/, title)
        assert.equal(await failed.first().getByRole('button', { name: 'Retry' }).count(), 1, `${title}: a Retry`)
      }
      assert.equal(await page.locator('main [data-load=empty], main [data-load=loading]').count(), 0, 'every read answered as failed')
      await saysNothing('every read refused')
      await noForms('every read refused')
      await shot('settings-load-failed')
    } finally {
      await page.unroute('**/api/**')
    }
    // One section's Retry: it reads again, and the box answering again brings back the rest.
    const asked = page.waitForRequest((r) => api('/logs/retention')(r.url()))
    await retryWhileTheShellMayRefresh(panel('Log retention'))
    await asked
    await shownAgain()
    assert.equal(await page.locator('main [data-load=failed]').count(), 0, 'no section still failed')
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
  })

  await run('settings: one slice answers 500, only its section fails with the server\'s text, and its Retry reads it', async () => {
    const why = 'retention store unreadable'
    const retention = api('/logs/retention')
    const refuse = (route) => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: why }) })
    try {
      await settingsUnder(() => page.route(retention, refuse))
      const failed = panel('Log retention').locator('[data-load=failed]')
      await failed.waitFor({ timeout: 15000 })
      assert.match(await failed.textContent(), new RegExp(`Not loaded — ${why}`))
      assert.equal(await page.getByText('No retention policies.').count(), 0, 'a failed read is not "no policies"')
      // The others came back.
      await page.locator('tr[data-snapshot]').first().waitFor()
      await page.locator('tr[data-user=admin]').waitFor()
      await page.locator('input[name=ntp_server]').waitFor()
      await until('every other section loaded', async () =>
        (await page.locator('main [data-load=loading]').count()) === 0 || 'still loading', 15000)
      assert.equal(await page.locator('main [data-load=failed]').count(), 1, 'only the retention section failed')
      // Retry while it still fails: asked again, still said.
      const asked = page.waitForResponse((r) => retention(r.url()))
      await failed.getByRole('button', { name: 'Retry' }).click()
      await asked
      await failed.waitFor()
      await shot('settings-slice-500')
    } finally {
      await page.unroute(retention)
    }
    await retryWhileTheShellMayRefresh(panel('Log retention'))
    await shownAgain()
  })

  await run('settings: while the accounts are not loaded, a listener forcing 2FA is refused for that reason, nothing sent', async () => {
    const lanRow = rows(await apiJSON('/mgmt')).find((m) => m.iface === 'lan')
    if (Number(lanRow.force_2fa)) return console.log('   the LAN listener forces 2FA already: nothing to switch on')
    const users = api('/users')
    const puts = []
    const watch = (r) => { if (r.method() === 'PUT' && r.url().includes('/api/mgmt/')) puts.push(r.url()) }
    try {
      await settingsUnder(() => page.route(users, (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"accounts unreadable"}' })))
      await panel('Users').locator('[data-load=failed]').waitFor({ timeout: 15000 })
      const lan = page.locator('tr[data-iface=lan]')
      const force = lan.getByRole('switch', { name: 'lan force 2FA' })
      await force.click()
      page.on('request', watch)
      await lan.getByRole('button', { name: 'Save' }).click()
      const said = await t.dialog()
      assert.ok(said.startsWith('The accounts are not loaded'), said)
      assert.equal(await force.getAttribute('aria-checked'), 'false', 'the switch goes back')
      assert.deepEqual(puts, [], 'nothing was sent')
    } finally {
      page.off('request', watch)
      await page.unroute(users)
    }
    await panel('Users').getByRole('button', { name: 'Retry' }).click()
    await page.locator('tr[data-user=admin]').waitFor()
  })

  await run('settings: a slice still waiting says "Loading…", not its empty text nor a blank form', async () => {
    const held = []
    const hold = (route) => { held.push(route) }
    const slow = [api('/snapshots'), api('/system')]
    try {
      await settingsUnder(async () => {
        for (const url of slow) await page.route(url, hold)
      })
      await until('both reads held', async () => held.length >= 2 || held.length, 15000)
      await page.locator('tr[data-stream]').first().waitFor()
      for (const title of ['Snapshots', 'System', 'Panic switch']) {
        const loading = panel(title).locator('[data-load=loading]')
        await loading.waitFor({ timeout: 5000 }).catch(() => assert.fail(`${title}: not said to be loading`))
        assert.equal((await loading.textContent()).trim(), 'Loading…')
      }
      assert.equal(await page.getByText('No snapshots yet.').count(), 0, 'a read not back yet is not "no snapshots"')
      assert.equal(await page.getByText(/internal pass(es)? hidden/).count(), 0, 'no count from a read not back yet')
      assert.equal(await page.locator('main [name=ntp_server]').count(), 0, 'no System form before its values came')
      assert.equal(await page.getByRole('button', { name: 'Engage panic' }).count(), 0, 'panic not said off before it is known')
      await shot('settings-loading')
    } finally {
      for (const url of slow) await page.unroute(url)
      for (const route of held) await route.continue().catch(() => {})
    }
    await shownAgain()
  })

  if (failures.length) throw new Error('failing settings steps:\n  ' + failures.join('\n  '))
}
