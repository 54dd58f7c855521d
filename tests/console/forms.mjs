// Every form waits for what it edits: for each form, its read answers 500, and the form shows
// the failure with a Retry, no field and no Save it could send; its Retry brings the stored
// value into its field. Then the phone's tap targets that sat past the edge, under the pinned
// actions cell or too small.
import assert from 'node:assert/strict'
import { stepRunner } from './truth.mjs'

export async function forms(t) {
  const { page, open, shot, apiJSON, until, WIDE, PHONE } = t
  const { run, failures } = stepRunner(t)
  const panel = (title) => page.locator('section.panel').filter({ has: page.locator('h2.panel-title', { hasText: new RegExp('^' + title) }) })
  const api = (path) => (u) => new URL(u).pathname === '/api' + path
  const rows = (x) => (Array.isArray(x) ? x : x.items || x.rows || [])
  const value = (loc) => loc.inputValue()
  const checked = (loc) => loc.getAttribute('aria-checked')
  const on = (v) => String(Number(v) === 1 || v === true)
  // A screen opened by its address from another one, so it is built anew, on its tab.
  async function openOn(path, title, tab) {
    await page.evaluate((p) => { location.hash = '#' + p }, path)
    await page.getByRole('heading', { level: 1, name: title, exact: true }).waitFor()
    if (!tab) return
    await page.getByRole('tab', { name: tab, exact: true }).click()
    await page.getByRole('tab', { name: tab, exact: true, selected: true }).waitFor()
  }

  // [screen, heading, tab, read, panel, field in the panel, how the field reads, the stored value, save]
  const FORMS = [
    ['/filtering', 'GeoIP / firewall', null, '/geoip', 'GeoIP', 'select[name=geoip_mode]', value, async () => (await apiJSON('/geoip')).mode, 'Save GeoIP'],
    ['/filtering', 'GeoIP / firewall', null, '/attack', 'Attack protection', 'input[name=syn_rate]', value, async () => String((await apiJSON('/attack')).syn_rate), 'Save attack protection'],
    ['/bandwidth', 'Bandwidth', null, '/shaping', 'Link shaping', 'input[name=wan_up_kbit]', value, async () => String((await apiJSON('/shaping')).wan_up_kbit ?? ''), 'Save shaping'],
    ['/vpn', 'VPN', null, '/vpn/identity', "This box's identity", 'input.mono >> nth=0', value, async () => (await apiJSON('/vpn/identity')).public_key, null],
    ['/dns', 'DNS filtering', 'Categories', '/dns/config', null, '[role=switch][aria-label="Block adult content"]', checked, async () => {
      // The card's switch: on with every adult list and safe search on, mixed with some lists.
      const lists = rows(await apiJSON('/dns/feeds')).filter((f) => f.category === 'adult')
      const lit = lists.filter((f) => Number(f.enabled) === 1).length
      if (lists.length && lit === lists.length && Number((await apiJSON('/dns/config')).safe_search) === 1) return 'true'
      return lit > 0 && lit < lists.length ? 'mixed' : 'false'
    }, null],
    ['/settings', 'Settings', null, '/settings/branding', 'Branding', 'input[name=product_name]', value, async () => (await apiJSON('/settings/branding')).product_name, 'Save name'],
    ['/settings', 'Settings', null, '/system', 'System', 'input[name=ntp_server]', value, async () => (await apiJSON('/system')).ntp_server, 'Save system'],
    ['/settings', 'Settings', null, '/ssh', 'System', '[role=switch][aria-label="SSH password login"]', checked, async () => on((await apiJSON('/ssh')).password_login), null],
    ['/settings', 'Settings', null, '/settings/block-page', 'Block page', 'select[name=block_preset]', value, async () => (await apiJSON('/settings/block-page')).preset || 'blocked', 'Save block page'],
    ['/settings', 'Settings', null, '/integration', 'Integrations', 'input[name=export_path]', value, async () => (await apiJSON('/integration')).export_path ?? '', 'Save integrations'],
    ['/settings', 'Settings', null, '/lan', 'Network', 'input[name=lan_address]', value, async () => (await apiJSON('/lan')).address, 'Save LAN interface'],
    ['/settings', 'Settings', null, '/mgmt', 'Management listeners', 'tr[data-iface=lan] input >> nth=0', value, async () => String(rows(await apiJSON('/mgmt')).find((m) => m.iface === 'lan').port), 'Save'],
    ['/settings', 'Settings', null, '/logs/retention', 'Log retention', 'tr[data-stream] input >> nth=0', value, async () => String(rows(await apiJSON('/logs/retention'))[0].retain_days), 'Save'],
  ]

  await run('every form whose read answers 500: no field, no enabled Save; its Retry shows the stored value', async () => {
    await page.setViewportSize(WIDE)
    for (const [path, title, tab, read, panelTitle, field, readField, stored, save] of FORMS) {
      const where = `${path}${tab ? ' → ' + tab : ''} ${panelTitle || read}`
      const why = `e2e: ${read} unreadable`
      const match = api(read)
      const scope = () => (panelTitle ? panel(panelTitle) : page.locator('main'))
      await open('/about', 'About', null)
      await page.route(match, (route) => (route.request().method() === 'GET'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: why }) })
        : route.continue()))
      try {
        await openOn(path, title, tab)
        // The protection cards are the simple view's (the view chosen last is kept).
        if (tab === 'Categories') await page.getByRole('button', { name: 'Simple', exact: true }).click()
        const failed = scope().locator('[data-load=failed]', { hasText: why })
        await failed.first().waitFor({ timeout: 20000 }).catch(() => assert.fail(`${where}: no "Not loaded — ${why}"`))
        assert.equal(await scope().locator(field).count(), 0, `${where}: ${field} is shown without its read`)
        if (save) {
          const saves = scope().getByRole('button', { name: save, exact: true })
          for (let i = 0; i < (await saves.count()); i++) assert.ok(await saves.nth(i).isDisabled(), `${where}: "${save}" enabled without its read`)
        }
        await shot('form-unread')
      } finally {
        await page.unroute(match)
      }
      const want = await stored()
      await until(`${where}: the stored value after Retry`, async () => {
        const f = scope().locator(field)
        if (await f.count()) return (await readField(f.first())) === want || `${await readField(f.first())}, stored ${want}`
        const retry = scope().locator('[data-load=failed]').getByRole('button', { name: 'Retry' })
        if (await retry.count()) await retry.first().click().catch(() => {})
        return 'no field yet'
      }, 30000)
      if (save) assert.ok(await scope().getByRole('button', { name: save, exact: true }).first().isEnabled(), `${where}: "${save}" once read`)
    }
  })

  // [where, screen, heading, tab, open (a dialog, a view), the read, a read it answers late
  // behind, the panel or dialog, what may not show without the read, what shows once read]
  const dialogOf = (name) => () => page.getByRole('dialog', { name })
  const advanced = async () => page.getByRole('button', { name: 'Advanced', exact: true }).first().click()
  const stored = [{ category: 'social', days: [1, 2, 3, 4, 5], start: '07:15', end: '08:45' }]
  const READS = [
    ['the DNS schedules', '/dns', 'DNS filtering', 'Categories', advanced, '/dns/schedules', '/dns/config', () => panel('Capabilities'),
      ['button:has-text("Block on this schedule")', '.chip'], (p) => p.locator('.chip', { hasText: 'social blocked 07:15–08:45' })],
    ['the DNS upstream', '/dns', 'DNS filtering', 'Categories', advanced, '/dns/upstream', null, () => panel('Capabilities'),
      ['select[name=upstream]'], (p) => p.locator('select[name=upstream]')],
    ['the DNS protection', '/dns', 'DNS filtering', 'Categories', advanced, '/dns/protection', null, () => panel('Capabilities'),
      ['[data-protection]', 'button:has-text("Pause 5m")'], (p) => p.locator('[data-protection]', { hasText: /active|paused/ })],
    ['a port forward\'s Edit', '/portforwards', 'Port forwards', null, async () => page.locator('table.table tbody tr').first().getByRole('button', { name: 'Edit' }).click(),
      '/wanips', null, dialogOf('Edit port forward'), ['select[name=wan_ip_id]', 'button:has-text("Save")'], (d) => d.locator('select[name=wan_ip_id] option', { hasText: /\d+\.\d+\.\d+\.\d+/ }).first()],
    ['a new port forward', '/portforwards', 'Port forwards', null, async () => page.getByRole('button', { name: 'Add forward' }).click(),
      '/wanips', null, dialogOf('Add port forward'), ['select[name=wan_ip_id]', 'button:has-text("Save")'], (d) => d.locator('select[name=wan_ip_id] option', { hasText: /\d+\.\d+\.\d+\.\d+/ }).first()],
  ]
  await run('a control that writes a whole list or row waits for every read it is built from: failing, refused or late, it writes nothing and says why', async () => {
    await page.setViewportSize(WIDE)
    const before = await apiJSON('/dns/schedules')
    assert.ok((await t.apiCall('PUT', '/dns/schedules', stored)).status < 300, 'schedules to keep')
    assert.ok(rows(await apiJSON('/portforwards')).length > 0, 'a port forward to edit')
    try {
      for (const [where, path, title, tab, opening, read, behind, scope, absent, back] of READS) {
        for (const mode of ['answers 500', 'is refused', 'answers late']) {
          const why = `e2e: ${read} unreadable`
          const held = []
          const writes = []
          const wrote = (r) => { if (r.method() !== 'GET' && new URL(r.url()).pathname === '/api' + read) writes.push(r.method()) }
          await open('/about', 'About', null)
          page.on('request', wrote)
          const match = api(read)
          const late = behind && mode === 'answers late' ? api(behind) : null
          await page.route(match, (route) => {
            if (route.request().method() !== 'GET') return route.continue()
            if (mode === 'answers 500') return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: why }) })
            if (mode === 'is refused') return route.abort('connectionrefused')
            held.push(route)
          })
          if (late) await page.route(late, (route) => held.push(route))
          try {
            await openOn(path, title, tab)
            await opening()
            const said = mode === 'answers late'
              ? scope().locator('[data-load=loading]', { hasText: 'Loading…' })
              : scope().locator('[data-load=failed]', { hasText: mode === 'answers 500' ? why : 'The box did not answer' })
            await said.first().waitFor({ timeout: 20000 }).catch(() => assert.fail(`${where}, when ${read} ${mode}: it does not say so`))
            for (const sel of absent) assert.equal(await scope().locator(sel).count(), 0, `${where}, when ${read} ${mode}: ${sel} is shown`)
            await shot('read-' + read.replace(/\W/g, '') + '-' + mode.split(' ').pop())
          } finally {
            page.off('request', wrote)
            await page.unroute(match)
            if (late) await page.unroute(late)
            for (const route of held.splice(0)) await route.continue().catch(() => {})
          }
          await until(`${where}, after ${read} ${mode}: the stored content`, async () => {
            if (await back(scope()).count()) return true
            const retry = scope().locator('[data-load=failed]').getByRole('button', { name: 'Retry' })
            if (await retry.count()) await retry.first().click().catch(() => {})
            return 'not yet'
          }, 30000)
          assert.deepEqual(writes, [], `${where}, when ${read} ${mode}: a write of what was not read`)
          await page.keyboard.press('Escape')
        }
      }
      assert.deepEqual(await apiJSON('/dns/schedules'), stored, 'the stored schedules stand')
    } finally {
      await t.apiCall('PUT', '/dns/schedules', before)
    }
  })

  await run('phone: the controls that sat past the edge, under the pinned cell or too small, are in view and 40×40', async () => {
    await page.setViewportSize(PHONE)
    // [section, panel, the controls]: each row's actions, pinned at the right edge of its
    // table's scroll area, and the section links.
    const CASES = [
      ['access', 'Management listeners', 'tr[data-iface] td:last-child button'],
      ['integrations', 'Log retention', 'tr[data-stream] td:last-child button'],
      ['network', 'WAN IPs', 'tbody tr button'],
      [null, null, 'nav.subnav a'],
    ]
    await open('/settings', 'Settings', 'Settings')
    const wan = rows(await apiJSON('/wanips'))
    assert.ok(wan.some((w) => !Number(w.is_primary)), 'a WAN IP that is not primary, for its "Make primary"')
    for (const [section, title, controls] of CASES) {
      const where = title || 'the section links'
      if (section) {
        await page.locator('nav.subnav a', { hasText: { access: 'Access', integrations: 'Integrations', network: 'Network' }[section] }).click()
        await panel(title).locator(controls).first().waitFor()
      }
      const scope = title ? panel(title) : page.locator('main')
      const n = await scope.locator(controls).count()
      assert.ok(n > 0, `${where}: no controls`)
      for (let i = 0; i < n; i++) {
        const c = scope.locator(controls).nth(i)
        // Up or down only: a control the table must be scrolled sideways to reach is out of view.
        await c.evaluate((el) => window.scrollBy(0, el.getBoundingClientRect().top - window.innerHeight / 2))
        const seen = await c.evaluate((el) => {
          const r = el.getBoundingClientRect()
          const x = r.left + r.width / 2
          const y = r.top + r.height / 2
          const top = document.elementFromPoint(x, y)
          return {
            text: el.textContent.trim(),
            w: Math.round(r.width),
            h: Math.round(r.height),
            inside: r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight,
            at: `x ${Math.round(r.left)}–${Math.round(r.right)} of ${window.innerWidth}`,
            covered: !(top && (top === el || el.contains(top))) ? (top ? top.tagName + '.' + top.className : 'nothing') : '',
          }
        })
        assert.ok(seen.inside, `${where}: "${seen.text}" lies outside the screen (${seen.at})`)
        assert.equal(seen.covered, '', `${where}: "${seen.text}" is covered`)
        assert.ok(seen.w >= 40 && seen.h >= 40, `${where}: "${seen.text}" is ${seen.w}x${seen.h} px, under 40 px`)
      }
      assert.ok(!title || (await scope.getByRole('button', { name: title === 'WAN IPs' ? 'Make primary' : 'Save' }).count()) > 0, `${where}: its button is there`)
    }
    await shot('phone-targets')
    await page.setViewportSize(WIDE)
  })

  if (failures.length) throw new Error('failing form steps:\n  ' + failures.join('\n  '))
}
