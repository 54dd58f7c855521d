// Where the console must not say what is not so: a read that failed at the network level, a
// box that stopped answering, a change on trial while the page is scrolled, a form whose
// change the box took back, the settings bar on a phone, row actions on a phone, form
// dialogs and Escape, the password rule through the API, and the live panels whose own read
// fails while the rest of the box answers.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'

export const PASSWORD_RULE = 'Password must be 8 to 1024 bytes'

// TRUTH_KEEP_GOING=1 runs every step and lists each that failed (to see which fail on
// another build of the console); otherwise the first failure ends the test.
export function stepRunner({ page, step, shot }) {
  const failures = []
  async function run(name, fn) {
    step(name)
    if (!process.env.TRUTH_KEEP_GOING) return fn()
    try {
      await fn()
    } catch (e) {
      failures.push(`${name}: ${e.message.split('\n')[0]}`)
      console.log(`   FAILED: ${failures.at(-1)}`)
      await shot('truth-failed').catch(() => {})
      await page.reload().catch(() => {})
      await page.locator('h1').first().waitFor().catch(() => {})
    }
  }
  return { run, failures }
}

export async function truth(t) {
  const { page, open, step, shot, apiCall, apiJSON, until, tmp, serverPid, WIDE, PHONE } = t
  // Read before any step refuses the console's requests.
  const welcomeTitle = await t.welcome()
  const serve = () => Number(readFileSync(join(tmp, 'serve.pid'), 'utf8'))
  const rail = page.locator('.rail .health')
  const trialBanner = page.locator('.banner.trial')
  const blockDialog = page.getByRole('dialog', { name: 'Add manual block' })
  const { run, failures } = stepRunner(t)
  const rows = (x) => (Array.isArray(x) ? x : x.items || x.rows || [])
  const blockRow = (address) => page.locator('table.table tbody tr', { hasText: address })
  // The whole element inside the viewport.
  const inView = (loc) => loc.evaluate((el) => {
    const r = el.getBoundingClientRect()
    return r.top >= 0 && r.bottom <= window.innerHeight || `top ${Math.round(r.top)}, bottom ${Math.round(r.bottom)} of ${window.innerHeight}`
  })
  const addresses = ['198.51.100.71', '198.51.100.72']
  for (const address of addresses) {
    const r = await apiCall('POST', '/blocked', { address, source: 'manual', reason: 'e2e truth' })
    assert.ok(r.status < 300, `block ${address}: ${r.status} ${r.text}`)
  }
  await apiCall('POST', '/confirm', {})

  await run('a read that fails at the network level is a failure with a retry, never an empty list', async () => {
    await page.setViewportSize(WIDE)
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await page.route('**/api/**', (route) => route.abort('connectionrefused'))
    try {
      await failedElsewhere()
      await failedRead()
    } finally {
      await page.unroute('**/api/**')
    }
    // The console reads again by itself once the box answers, or on Retry: either way the rows.
    await until('the blocked rows after the box answers', async () => {
      if ((await blockRow(addresses[1]).count()) > 0) return true
      const retry = page.locator('[data-load=failed]').getByRole('button', { name: 'Retry' })
      if (await retry.count()) await retry.click().catch(() => {})
      return 'not yet'
    }, 30000)
    await blockRow(addresses[0]).waitFor()
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
  })
  // Blocked IPs while every request of the console fails.
  async function failedRead() {
    await open('/blocked', 'Blocked IPs', 'Blocked IPs')
    const failedLoad = page.locator('[data-load=failed]').first()
    await failedLoad.waitFor()
    assert.match(await failedLoad.textContent(), /Not loaded — The box did not answer/)
    assert.equal(await page.getByText('Nothing currently blocked.').count(), 0, 'a failed read is not "nothing blocked"')
    assert.equal(await page.getByText(/\d+ auto · \d+ manual/).count(), 0, 'no counts from a read that failed')
    // The rail's words change once the state has held for a moment.
    await page.locator('.rail .health', { hasText: 'Box unreachable' }).waitFor({ timeout: 10000 })
    assert.equal(await page.getByText('System healthy').count(), 0, 'the rail does not say healthy')
    await shot('blocked-load-failed')
    const asked = page.waitForRequest((r) => r.url().endsWith('/api/blocked'))
    await failedLoad.getByRole('button', { name: 'Retry' }).click()
    await asked
  }

  // The screens whose tabs and panels read for themselves, while every request fails: each
  // says its read failed, never its "nothing here" text.
  async function failedElsewhere() {
    const cases = [
      ['/logs', 'Logs', null, 'No matching activity in the retained window.'],
      ['/dns', 'DNS filtering', null, 'No blocks yet.'],
      ['/dns', 'DNS filtering', 'Allowlist', 'No entries.'],
      ['/dns', 'DNS filtering', 'Threat IPs', 'No manual rules.'],
      ['/welcome', welcomeTitle, null, null],
    ]
    for (const [path, title, tab, nothing] of cases) {
      await open(path, title, null)
      if (tab) await page.getByRole('tab', { name: tab, exact: true }).click()
      const where = `${path}${tab ? ' → ' + tab : ''}`
      await page.locator('[data-load=failed]').first().waitFor({ timeout: 10000 }).catch(() => assert.fail(`${where}: no failed read shown`))
      if (nothing) assert.equal(await page.getByText(nothing).count(), 0, `${where}: a failed read is not "${nothing}"`)
    }
    // The guide's checklist: nothing is said to be off while its reads failed.
    assert.equal(await page.locator('.check').count(), 0, 'no checklist from reads that failed')
  }

  await run('form dialogs close on Escape', async () => {
    await page.getByRole('button', { name: 'Add manual block' }).click()
    await blockDialog.waitFor()
    await page.keyboard.press('Escape')
    await blockDialog.waitFor({ state: 'detached', timeout: 5000 })
  })

  await run('phone: every row\'s actions in view and big enough to tap', async () => {
    await page.setViewportSize(PHONE)
    await open('/blocked', 'Blocked IPs', 'Blocked IPs')
    await blockRow(addresses[0]).waitFor()
    const targets = await page.evaluate(() => [...document.querySelectorAll('main table.table tbody tr td.actions')].flatMap((td) => {
      const box = td.closest('.panel').getBoundingClientRect()
      return [...td.querySelectorAll('button')].map((b) => {
        const r = b.getBoundingClientRect()
        return { text: b.textContent.trim(), w: Math.round(r.width), h: Math.round(r.height), inside: r.left >= box.left && r.right <= box.right && r.right <= window.innerWidth }
      })
    }))
    assert.ok(targets.length >= addresses.length, `row actions on the phone: ${JSON.stringify(targets)}`)
    for (const b of targets) {
      assert.ok(b.inside, `"${b.text}" lies past the edge of its table's scroll area`)
      assert.ok(b.w >= 40 && b.h >= 40, `"${b.text}" is ${b.w}x${b.h} px, under 40 px`)
    }
    await shot('blocked-row-actions')
    await page.setViewportSize(WIDE)
  })

  await run('a stopped box (SIGSTOP): "not answering" within seconds, and a waiting change says so on its button', async () => {
    await open('/blocked', 'Blocked IPs', 'Blocked IPs')
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    const pid = serve()
    process.kill(pid, 'SIGSTOP')
    const stoppedAt = Date.now()
    let stopped = true
    try {
      // The screen's own 8 s poll and the shell's 10 s one: one of them goes unanswered.
      await page.locator('.rail [data-health=bad]', { hasText: 'Box not answering' }).waitFor({ timeout: 30000 })
      console.log(`   "Box not answering" ${((Date.now() - stoppedAt) / 1000).toFixed(1)} s after SIGSTOP`)
      assert.equal(await page.getByText('System healthy').count(), 0, 'not healthy while the box is stopped')
      await page.getByRole('button', { name: 'Add manual block' }).click()
      await blockDialog.waitFor()
      await blockDialog.locator('input').first().fill('198.51.100.73')
      const submit = blockDialog.locator('button[type=submit]')
      await submit.click()
      await submit.filter({ hasText: 'Applying…' }).waitFor({ timeout: 5000 })
      assert.ok(await submit.isDisabled(), 'no second click while it applies')
      await submit.filter({ hasText: 'Waiting for the box…' }).waitFor({ timeout: 15000 })
      await shot('stopped-box-waiting')
      process.kill(pid, 'SIGCONT')
      stopped = false
    } finally {
      if (stopped) process.kill(pid, 'SIGCONT')
    }
    await blockDialog.waitFor({ state: 'detached', timeout: 30000 })
    await page.getByRole('status').filter({ hasText: 'Address blocked' }).waitFor()
    await blockRow('198.51.100.73').waitFor()
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    assert.equal(await rail.filter({ hasText: 'Box not answering' }).count(), 0)
    await apiCall('POST', '/confirm', {})
    await until('no trial open', async () => (await apiJSON('/pending-confirm')).pending === false || 'pending', 20000)
  })

  // Both steps below keep the stored values from before the change on trial.
  const sys = await apiJSON('/system')
  const geo = await apiJSON('/geoip')
  const attack = await apiJSON('/attack')
  assert.notEqual(geo.direction, 'both', 'the stored direction to change')
  const direction = page.locator('label.field', { hasText: 'Direction' }).locator('select')
  const synRate = page.locator('label.field', { hasText: 'SYN rate' }).locator('input')
  async function directionOnTrial() {
    await direction.selectOption('both')
    await page.getByRole('button', { name: 'Save GeoIP' }).click()
    await trialBanner.waitFor({ timeout: 10000 })
  }
  assert.equal((await apiCall('PUT', '/system', { ...sys, commit_confirm_minutes: 1 })).status, 200)

  await run('a change on trial: its countdown in view after a save at the bottom of a long page, on every screen', async () => {
    await page.setViewportSize(PHONE)
    await open('/filtering', 'GeoIP / firewall', 'GeoIP / firewall')
    await until('the stored attack settings shown', async () => Number(await synRate.inputValue()) === Number(attack.syn_rate) || await synRate.inputValue(), 10000)
    await directionOnTrial()
    // The bottom of the page, where the attack settings are saved.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
    await synRate.fill(String(Number(attack.syn_rate) + 7))
    await page.getByRole('button', { name: 'Save attack protection' }).click()
    await page.getByRole('status').filter({ hasText: 'Attack protection saved' }).waitFor()
    for (const view of [PHONE, WIDE]) {
      await page.setViewportSize(view)
      for (const where of ['bottom', 'top', 'middle']) {
        await page.evaluate((w) => {
          const end = document.documentElement.scrollHeight
          window.scrollTo(0, w === 'bottom' ? end : w === 'top' ? 0 : end / 2)
        }, where)
        await until(`the countdown in view at the ${where}, ${view.width} px`, () => inView(trialBanner.locator('.countdown-revert')), 3000)
      }
      await shot('trial-pinned')
    }
    // Another screen, scrolled: the banner is there too.
    await page.setViewportSize(PHONE)
    await open('/settings', 'Settings', 'Settings')
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight))
    await until('the countdown in view on Settings', () => inView(trialBanner.locator('.countdown-revert')), 3000)
  })

  await run('a form open while its change is taken back shows what the box holds again', async () => {
    try {
      await page.setViewportSize(PHONE)
      await open('/filtering', 'GeoIP / firewall', 'GeoIP / firewall')
      if ((await apiJSON('/pending-confirm')).pending !== true) await directionOnTrial()
      assert.equal(await direction.inputValue(), 'both', 'the change on trial is shown')
      await trialBanner.waitFor({ state: 'detached', timeout: 150000 })
      await until('the box took the change back', async () => (await apiJSON('/geoip')).direction === geo.direction || 'still both', 30000)
      // No reload by hand: the open form shows what the box holds again.
      await until('the form shows the reverted direction', async () => (await direction.inputValue()) === geo.direction || await direction.inputValue(), 20000)
      await until('and the reverted SYN rate', async () => Number(await synRate.inputValue()) === Number(attack.syn_rate) || await synRate.inputValue(), 10000)
      await page.locator('.banner.reverted').getByRole('button', { name: 'Dismiss' }).click()
    } finally {
      const sysNow = await apiJSON('/system')
      assert.equal((await apiCall('PUT', '/system', { ...sysNow, commit_confirm_minutes: sys.commit_confirm_minutes })).status, 200)
    }
  })

  await run('phone: the settings section bar sits below the sticky top bar, every link tappable', async () => {
    await page.setViewportSize(PHONE)
    await open('/settings', 'Settings', 'Settings')
    const bar = page.getByRole('navigation', { name: 'Settings sections' })
    for (const [label, key] of [['Users', 'users'], ['Backup & reset', 'backup'], ['Network', 'network']]) {
      await bar.getByRole('link', { name: label, exact: true }).click()
      await page.waitForURL(new RegExp(`section=${key}$`))
      const seen = await page.evaluate((k) => {
        const nav = document.querySelector('nav.subnav')
        const top = document.querySelector('.topbar').getBoundingClientRect()
        const covered = [...nav.querySelectorAll('a')].filter((a) => {
          const r = a.getBoundingClientRect()
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
          return !(hit && a.contains(hit))
        }).map((a) => a.textContent.trim())
        const section = document.querySelector(`[data-section=${k}]`).getBoundingClientRect()
        const end = window.scrollY + window.innerHeight >= document.documentElement.scrollHeight - 2
        return { covered, links: nav.querySelectorAll('a').length, barTop: nav.getBoundingClientRect().top, topBottom: top.bottom,
          sectionBelowBar: section.top >= nav.getBoundingClientRect().bottom - 2 || end }
      }, key)
      assert.equal(seen.links, 7)
      assert.deepEqual(seen.covered, [], `section links under something else after a jump to ${label}`)
      assert.ok(seen.barTop >= seen.topBottom - 1, `the bar (top ${seen.barTop}) is under the top bar (bottom ${seen.topBottom})`)
      assert.ok(seen.sectionBelowBar, `the ${label} section starts hidden under the bar`)
    }
    await shot('settings-bar')
    await page.setViewportSize(WIDE)
  })

  await run('one password rule: the API refuses a short or long one with its text, the form before sending', async () => {
    const tooShort = await apiCall('POST', '/users', { username: 'e2e-short', password: 'abc', role: 'admin' })
    const tooLong = await apiCall('POST', '/users', { username: 'e2e-long', password: 'x'.repeat(1025), role: 'admin' })
    const users = rows(await apiJSON('/users'))
    for (const name of ['e2e-short', 'e2e-long']) {
      const made = users.find((u) => u.username === name)
      if (made) await apiCall('DELETE', `/users/${made.id}`)
    }
    for (const [what, r] of [['3 bytes', tooShort], ['1025 bytes', tooLong]]) {
      assert.equal(r.status, 400, `a ${what} password: ${r.status} ${r.text}`)
      assert.equal(JSON.parse(r.text).error, PASSWORD_RULE)
    }
    const me = users.find((u) => u.username === 'viewer')
    const change = await apiCall('PUT', `/users/${me.id}`, { role: me.role, password: 'abc' })
    assert.equal(change.status, 400, `a changed 3-byte password: ${change.status} ${change.text}`)
    assert.equal(JSON.parse(change.text).error, PASSWORD_RULE)
    await open('/settings?section=users', 'Settings', 'Settings')
    await page.getByRole('button', { name: '+ add user' }).click()
    const addUser = page.getByRole('dialog', { name: 'Add user' })
    await addUser.locator('input[name=new_username]').fill('e2e-short')
    await addUser.locator('input[name=new_password]').fill('abc')
    let sent = false
    const watch = (r) => { if (r.url().endsWith('/api/users') && r.method() === 'POST') sent = true }
    page.on('request', watch)
    await addUser.getByRole('button', { name: 'Add', exact: true }).click()
    assert.equal(await t.dialog(), PASSWORD_RULE)
    page.off('request', watch)
    assert.equal(sent, false, 'the form sends no password the box refuses')
    await page.keyboard.press('Escape')
    await addUser.waitFor({ state: 'detached' })
  })

  await run('DNS: a protection whose lists are partly on says so', async () => {
    const feeds = rows(await apiJSON('/dns/feeds')).filter((f) => ['ads', 'tracking'].includes(f.category))
    assert.ok(feeds.length >= 2, `ad and tracking lists to mix: ${feeds.length}`)
    const put = ({ hits, ...f }, enabled) => apiCall('PUT', `/dns/feeds/${f.id}`, { ...f, enabled })
    try {
      for (const [i, f] of feeds.entries()) assert.ok((await put(f, i === 0 ? 1 : 0)).status < 300)
      await open('/dns', 'DNS filtering', 'DNS filtering')
      await page.getByRole('tab', { name: 'Categories', exact: true }).click()
      await page.getByRole('button', { name: 'Simple', exact: true }).click()
      const card = page.locator('.protect', { hasText: 'Block ads & trackers' })
      await card.locator('[data-mixed]', { hasText: `1 of ${feeds.length} lists on` }).waitFor()
      assert.equal(await card.getByRole('switch').getAttribute('aria-checked'), 'mixed')
      await shot('dns-mixed')
    } finally {
      for (const f of feeds) await put(f, f.enabled)
      await apiCall('POST', '/confirm', {})
    }
  })

  await run('a feed refresh the box cannot do reads the box\'s own reason, not "not reachable"', async () => {
    // The filter directory cannot be made: a file where it must be, in the box's mount namespace.
    const dir = '/var/lib/brx/agh/filters'
    const inBox = (...argv) => execFileSync('nsenter', ['-t', serverPid, '-m', '--', ...argv])
    let moved = false
    try {
      inBox('test', '-d', dir)
      moved = true
    } catch {}
    if (moved) inBox('mv', dir, dir + '.away')
    try {
      inBox('touch', dir)
      await open('/dns', 'DNS filtering', 'DNS filtering')
      await page.getByRole('tab', { name: 'Categories', exact: true }).click()
      await page.getByRole('button', { name: 'Advanced', exact: true }).click()
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/dns/feeds/refresh'))
      await page.getByRole('button', { name: 'Refresh all' }).click()
      const r = await answered
      const why = (await r.json()).error
      assert.equal(r.status(), 502, `the refresh answered ${r.status()} ${why}`)
      assert.match(why, /^filter directory: mkdir /)
      assert.equal(await t.dialog(), `Refresh failed: ${why}`)
      await shot('dns-refresh-failed')
    } finally {
      inBox('rm', '-f', dir)
      if (moved) inBox('mv', dir + '.away', dir)
    }
    // The directory is back: a refresh runs again, so the feeds the failed one marked are mended.
    const again = await apiCall('POST', '/dns/feeds/refresh', {})
    assert.ok(again.status < 300, `the refresh after the directory is back: ${again.status} ${again.text}`)
  })

  await run('about and health: the box\'s version, and the WAN link where the box reads it', async () => {
    const version = await apiJSON('/version')
    await open('/about', 'About', null)
    if (version.version) await page.locator('[data-version]', { hasText: version.version }).waitFor()
    else console.log('   /api/version names no version yet: About shows "—"')
    // The build: its commit, and whether its tree was modified.
    const build = page.locator('[data-build]')
    await build.filter({ hasText: version.commit || '—' }).waitFor()
    assert.equal((await build.textContent()).includes('(modified)'), version.modified === true)
    if ((await apiJSON('/health')).wan_link === undefined) return console.log('   /api/health reports no WAN link yet')
    // The box's WAN device lives in its own namespace: its link taken down there, and back.
    const wan = (state) => execFileSync('nsenter', ['-t', serverPid, '-n', 'ip', 'link', 'set', 'wan0', state])
    wan('down')
    try {
      await until('the box reads the link down', async () => (await apiJSON('/health')).wan_link === 'down' || 'not yet', 20000)
      await page.locator('.rail .health[data-health=bad]', { hasText: 'WAN link down' }).waitFor({ timeout: 20000 })
      assert.equal(await page.getByText('System healthy').count(), 0)
    } finally {
      wan('up')
    }
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
  })

  // The live panels that read on their own, one read failing while the rest of the box answers:
  // held, refused, then answering 502 with its reason, then back. [screen, its title, the read,
  // its panels, texts a failed read must not show, what shows once the read is back].
  const figure = async (panel) => /\d/.test(await panel.locator('.stat-value').first().textContent()) || 'no figure'
  const rowOrEmpty = async (panel) => (await panel.locator('tbody tr, [data-load=empty]').count()) > 0 || 'nothing shown'
  const dashboardDNS = '**/api/dns/stats'
  const livePanels = [
    ['/vpn', 'VPN', '**/api/vpn/pairing/status', ['Pairing status'], ['No peers reporting.', 'no pairing window open'], async (panel) => {
      const peers = rows((await apiJSON('/vpn/pairing/status')).peers || [])
      return peers.length ? (await panel.locator('tbody tr', { hasText: peers[0].name }).count()) > 0 || `no row for ${peers[0].name}` : rowOrEmpty(panel)
    }],
    ['/vpn', 'VPN', '**/api/vpn/peers', ['Peers'], ['No peers paired yet.', /^\d+ paired$/], rowOrEmpty],
    ['/bandwidth', 'Bandwidth', '**/api/bandwidth/usage', ['Live usage'], ['No active LAN traffic.'], rowOrEmpty],
    ['/dns', 'DNS filtering', /\/api\/dns\/querylog\?/, ['Live queries'], ['Waiting for queries…'], rowOrEmpty],
    ['/dns', 'DNS filtering', /\/api\/dns\/(stats|live)$/, ['DNS activity'], [], figure],
    ['/dashboard', 'Dashboard', '**/api/metrics', ['Throughput', 'Attack & auto-block events'], ['The sampler records every 10 s'],
      async (panel) => (await panel.locator('svg.spark, [data-load=empty]').count()) > 0 || 'no chart'],
    ['/dashboard', 'Dashboard', dashboardDNS, ['DNS queries vs blocked', 'DNS filtering'], [], async (panel) =>
      (await panel.getByText(/Blocked · \d/).count()) > 0 || ((await panel.locator('.stat-value').count()) ? figure(panel) : 'no DNS figures')],
  ]
  const panelOf = (title) => page.locator('section.panel', { has: page.getByRole('heading', { level: 2, name: title, exact: true }) })
  for (const [path, title, read, panels, nothing, back] of livePanels) {
    const where = `${path} ${panels.join(', ')}`
    await run(`${where}: a failed read of its own says so with the reason and a Retry, then the real content`, async () => {
      await page.setViewportSize(WIDE)
      const failedIn = (title) => panelOf(title).locator('[data-load=failed]')
      await open('/about', 'About', null)
      // A read that keeps failing while the rest answers is asked again now and then, not in a loop.
      let asked = 0
      const count = (r) => { if (typeof read === 'string' ? r.url().endsWith(read.slice(2)) : read.test(r.url())) asked++ }
      page.on('request', count)
      const since = Date.now()
      // Held first: the panels say they are loading; then refused.
      const held = []
      let refusing = false
      await page.route(read, (route) => (refusing ? route.abort('connectionrefused') : held.push(route)))
      try {
        await page.evaluate((p) => { location.hash = '#' + p }, path)
        await page.getByRole('heading', { level: 1, name: title, exact: true }).waitFor()
        for (const t of panels) {
          await panelOf(t).locator('[data-load=loading]', { hasText: 'Loading…' }).waitFor({ timeout: 10000 }).catch(() => assert.fail(`${where}: "${t}" does not say it is loading`))
          for (const text of nothing) assert.equal(await panelOf(t).getByText(text).count(), 0, `${where}: a read still open is not "${text}"`)
        }
        refusing = true
        for (const route of held.splice(0)) await route.abort('connectionrefused').catch(() => {})
        for (const t of panels) {
          await failedIn(t).waitFor({ timeout: 15000 }).catch(() => assert.fail(`${where}: no failed read in "${t}"`))
          assert.match(await failedIn(t).textContent(), /Not loaded — The box did not answer/, where)
          await failedIn(t).getByRole('button', { name: 'Retry' }).waitFor()
          for (const text of nothing) assert.equal(await panelOf(t).getByText(text).count(), 0, `${where}: a failed read is not "${text}"`)
        }
        if (read === dashboardDNS) assert.match(await page.locator('.card.stat', { hasText: 'DNS blocked · 24h' }).textContent(), /Not loaded/)
        const seconds = (Date.now() - since) / 1000
        assert.ok(asked <= 6 + 2 * seconds, `${where}: ${asked} requests for the refused read in ${seconds.toFixed(1)} s`)
        await shot('live-read-refused')
        // The box answers, but not this read: its own reason, after a Retry.
        await page.unroute(read)
        const reason = `e2e: ${panels[0]} cannot be read`
        await page.route(read, (route) => route.fulfill({ status: 502, contentType: 'application/json', body: JSON.stringify({ error: reason }) }))
        await failedIn(panels[0]).getByRole('button', { name: 'Retry' }).click()
        for (const t of panels) await failedIn(t).filter({ hasText: reason }).waitFor({ timeout: 15000 }).catch(() => assert.fail(`${where}: "${t}" does not say "${reason}"`))
        if (read === dashboardDNS) {
          // A figure that is truly zero is 0, not a failure.
          await page.unroute(read)
          await page.route(read, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ queries: 0, blocked: 0, blocked_pct: 0 }) }))
          await failedIn(panels[0]).getByRole('button', { name: 'Retry' }).click()
          await panelOf('DNS filtering').locator('.stat-value', { hasText: /^\s*0\s*$/ }).waitFor()
          await panelOf('DNS queries vs blocked').getByText('Blocked · 0 (0%)').waitFor()
          assert.equal(await page.locator('[data-load=failed]').count(), 0, `${where}: zero figures are not a failure`)
        }
      } finally {
        page.off('request', count)
        await page.unroute(read)
      }
      // Back: the real content, or the real empty text, by itself or on Retry.
      for (const t of panels) {
        await until(`${where}: "${t}" after its read answers`, async () => {
          const seen = await back(panelOf(t))
          if (seen === true) return true
          const retry = failedIn(t).getByRole('button', { name: 'Retry' })
          if (await retry.count()) await retry.click().catch(() => {})
          return seen
        }, 30000)
        assert.equal(await failedIn(t).count(), 0, `${where}: "${t}" still says it failed`)
      }
      await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    })
  }

  for (const address of [...addresses, '198.51.100.73']) {
    const row = rows(await apiJSON('/blocked')).find((r) => r.address === address)
    if (row) await apiCall('DELETE', `/blocked/${row.id}`)
  }
  await apiCall('POST', '/confirm', {})
  if (failures.length) throw new Error('failing steps:\n  ' + failures.join('\n  '))
}
