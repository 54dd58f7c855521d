// Words the console says of the box, each checked against what the box holds: its health when
// the read fails, the WAN link, the guide's heading, ad-blocking with the lists mixed, the
// throughput of a trickle, and the VPN identity when only the peers' read fails.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { stepRunner } from './truth.mjs'

export async function words(t) {
  const { page, open, shot, apiCall, apiJSON, until, serverPid, WIDE } = t
  const { run, failures } = stepRunner(t)
  const panel = (title) => page.locator('section.panel').filter({ has: page.locator('h2.panel-title', { hasText: new RegExp('^' + title) }) })
  const api = (path) => (u) => new URL(u).pathname === '/api' + path
  const rows = (x) => (Array.isArray(x) ? x : x.items || x.rows || [])
  const refuse = (why) => (route) => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: why }) })
  const welcome = async () => 'Welcome to ' + (await apiJSON('/version')).product_name
  await page.setViewportSize(WIDE)

  await run('a health read that answers 500 is not "System healthy"', async () => {
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    const why = 'e2e: health unreadable'
    const health = api('/health')
    await page.route(health, refuse(why))
    try {
      const said = page.locator('.rail .health', { hasText: "Could not read the box's health" })
      await said.waitFor({ timeout: 30000 })
      assert.equal(await said.getAttribute('title'), why, 'the box\'s reason on hover')
      assert.equal(await page.getByText('System healthy').count(), 0)
      await shot('health-unread')
    } finally {
      await page.unroute(health)
    }
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
  })

  await run('health answering 401: the rail says the console is signed out and offers the sign-in, back to this screen', async () => {
    await open('/blocked', 'Blocked IPs', 'Blocked IPs')
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    const health = api('/health')
    await page.route(health, (route) => route.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ error: 'unauthorized' }) }))
    try {
      await page.locator('.rail .health', { hasText: 'Signed out' }).waitFor({ timeout: 30000 })
      assert.equal(await page.getByText('System healthy').count(), 0)
      const signIn = page.locator('.rail a', { hasText: 'Sign in' })
      assert.match(await signIn.getAttribute('href'), /#\/login\?next=(%2F|\/)blocked$/)
      assert.equal(await page.locator('.rail').getByRole('button', { name: 'Sign out' }).count(), 0)
      await shot('health-401')
    } finally {
      await page.unroute(health)
    }
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    await page.locator('.rail').getByRole('button', { name: 'Sign out' }).waitFor({ state: 'attached' })
  })

  await run('health refused while the rest answers: the rail settles on one statement instead of flickering', async () => {
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    // Every change of the rail's words, counted in the page.
    await page.evaluate(() => {
      const el = () => document.querySelector('.rail .health')
      window.__railWords = [el()?.textContent.trim()]
      window.__railWatch = new MutationObserver(() => {
        const now = el()?.textContent.trim()
        if (now !== window.__railWords.at(-1)) window.__railWords.push(now)
      })
      window.__railWatch.observe(document.querySelector('.rail'), { subtree: true, childList: true, characterData: true })
    })
    const health = api('/health')
    await page.route(health, (route) => route.abort('connectionrefused'))
    try {
      await page.locator('.rail .health', { hasText: "Could not read the box's health" }).waitFor({ timeout: 30000 })
      await page.waitForTimeout(25000)
      const words = await page.evaluate(() => window.__railWords)
      assert.deepEqual(words, ['System healthy', "Could not read the box's health"], 'the rail\'s words while health is refused')
      await shot('health-refused')
    } finally {
      await page.unroute(health)
      await page.evaluate(() => window.__railWatch.disconnect())
    }
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
  })

  await run('a box whose own ruleset did not load says which one is in place, why, and where the snapshots are', async () => {
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    const real = await apiJSON('/health')
    const health = api('/health')
    const cases = [
      { ruleset: 'last_good', rail: 'Degraded: last good ruleset', says: 'Running on the last good firewall ruleset' },
      { ruleset: 'fail_closed', rail: 'Degraded: fail-closed ruleset', says: 'Running on the built-in fail-closed ruleset' },
      { ruleset: 'none', rail: 'Degraded: no firewall ruleset', says: 'No firewall ruleset is loaded' },
    ]
    try {
      for (const c of cases) {
        const error = 'e2e: Error: syntax error, unexpected junk (' + c.ruleset + ')'
        const body = {
          ...real,
          status: 'degraded',
          ruleset: c.ruleset,
          ruleset_since: '2026-12-17T10:00:00Z',
          ruleset_error: error,
          ...(c.ruleset === 'last_good' ? { ruleset_kept_utc: '2026-12-16T09:00:00Z' } : {}),
        }
        await page.unroute(health)
        await page.route(health, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) }))
        await page.locator('.rail .health', { hasText: c.rail }).waitFor({ timeout: 30000 })
        const banner = page.locator(`.ruleset-degraded[data-ruleset=${c.ruleset}]`)
        await banner.waitFor({ timeout: 30000 })
        const text = await banner.innerText()
        assert.ok(text.includes(c.says), `the banner says "${c.says}": ${text}`)
        assert.ok(text.includes(error), `the banner gives the load's own error: ${text}`)
        assert.match(text, new RegExp('\\s' + error.replace(/[()]/g, '\\$&')), `the error stands apart from the words before it: ${text}`)
        assert.equal(await banner.locator('a[href$="#/settings?section=snapshots"]').count(), 1, 'a way to the snapshot list')
        assert.equal(await page.getByText('System healthy').count(), 0)
        await shot('ruleset-' + c.ruleset)
      }
      // The way to the snapshots lands on them, not at the top of Settings.
      await page.locator('.ruleset-degraded a', { hasText: 'Snapshots' }).click()
      await page.getByRole('heading', { level: 1, name: 'Settings', exact: true }).waitFor()
      await until('the snapshots in view', async () => {
        const top = await page.locator('#settings-snapshots').evaluate((el) => Math.round(el.getBoundingClientRect().top))
        return (top >= 0 && top < 400) || `the section's top at ${top} px`
      }, 20000)
    } finally {
      await page.unroute(health)
    }
    await page.locator('.rail [data-health=ok]').waitFor({ timeout: 30000 })
    await page.locator('.ruleset-degraded').waitFor({ state: 'detached', timeout: 30000 })
  })

  await run('a port forward the ruleset leaves out says why on its own row', async () => {
    const forwards = api('/portforwards')
    const why = 'left out of the firewall ruleset: lan_port "-80" is not a port or range'
    await page.route(forwards, async (route) => {
      if (route.request().method() !== 'GET') return route.continue()
      const real = await route.fetch()
      const rows = await real.json()
      const list = Array.isArray(rows) ? rows : rows.items || []
      list.push({ id: 99999, wan_ip_id: 1, proto: 'tcp', wan_port: '8099', lan_host: '10.10.0.99', lan_port: '-80',
        snat_consistent: 0, enabled: 1, note: 'e2e left out', left_out: why })
      return route.fulfill({ response: real, json: list })
    })
    try {
      await open('/portforwards', 'Port forwards', 'Port forwards')
      await page.locator('.left-out', { hasText: why }).waitFor({ timeout: 30000 })
      assert.equal(await page.locator('.left-out').count(), 1, 'only the left-out row carries the note')
      await shot('portforward-left-out')
    } finally {
      await page.unroute(forwards)
    }
  })

  await run('the dashboard says "WAN link down", never "WAN idle", while the link is down', async () => {
    if ((await apiJSON('/health')).wan_link === undefined) return assert.fail('/api/health reports no WAN link')
    const wan = (state) => execFileSync('nsenter', ['-t', serverPid, '-n', 'ip', 'link', 'set', 'wan0', state])
    await open('/dashboard', 'Dashboard', 'Dashboard')
    wan('down')
    try {
      await until('the box reads the link down', async () => (await apiJSON('/health')).wan_link === 'down' || 'not yet', 20000)
      await page.locator('[data-pill=wan]', { hasText: 'WAN link down' }).waitFor({ timeout: 20000 })
      assert.equal(await page.getByText('WAN idle').count(), 0)
      await shot('dashboard-wan-down')
    } finally {
      wan('up')
    }
    await until('the pill after the link is back', async () => {
      const pill = page.locator('[data-pill=wan]')
      return (await pill.count()) > 0 && (await pill.textContent()) !== 'WAN link down' || 'still down'
    }, 30000)
  })

  await run('the setup guide greets with the display name', async () => {
    const name = (await apiJSON('/version')).product_name
    assert.ok(name, 'the box names itself')
    await open('/welcome', await welcome(), 'Setup guide')
    if (name !== 'corvane') assert.equal(await page.getByText('Welcome to corvane').count(), 0)
    assert.equal(await page.locator('.rail .mark').textContent(), [...name.trim()][0].toUpperCase(), 'the logo\'s letter is the name\'s')
  })

  await run('top blocked source countries: up to six bars, the most first, or the empty text', async () => {
    const dashboard = api('/dashboard')
    await open('/dashboard', 'Dashboard', 'Dashboard')
    const countries = panel('Top blocked source countries')
    const real = await apiJSON('/dashboard')
    if (!(real.blocked_countries || []).length) await countries.getByText('No blocked-country data yet.').waitFor({ timeout: 20000 })
    const seven = [['DE', 4], ['US', 12], ['CN', 9], ['BR', 1], ['RU', 7], ['IN', 3], ['FR', 2]].map(([cc, count]) => ({ cc, count }))
    await page.route(dashboard, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...real, blocked_countries: seven }) }))
    try {
      await until('six bars', async () => (await countries.locator('[data-country]').count()) === 6 || await countries.locator('[data-country]').count(), 20000)
      const first = await countries.locator('[data-country]').allInnerTexts()
      assert.deepEqual(first.map((t) => t.split(/\s+/)[0]), ['US', 'CN', 'RU', 'DE', 'IN', 'FR'])
      assert.match(first[0], /United States[\s\S]*12/)
      await shot('dashboard-countries')
    } finally {
      await page.unroute(dashboard)
    }
  })

  await run('ad-blocking is ON only with every ad and tracking list on; the guide\'s Turn on turns them all on', async () => {
    const adLists = async () => rows(await apiJSON('/dns/feeds')).filter((f) => ['ads', 'tracking'].includes(f.category))
    const feeds = await adLists()
    assert.ok(feeds.length >= 2, `ad and tracking lists to mix: ${feeds.length}`)
    const put = ({ hits, ...f }, enabled) => apiCall('PUT', `/dns/feeds/${f.id}`, { ...f, enabled })
    const pill = page.locator('[data-pill=dns]')
    const item = page.locator('.check', { hasText: 'Turn on ad/tracker blocking' })
    try {
      for (const [i, f] of feeds.entries()) assert.ok((await put(f, i === 0 ? 1 : 0)).status < 300)
      await apiCall('POST', '/confirm', {})
      await open('/dashboard', 'Dashboard', 'Dashboard')
      await pill.filter({ hasText: `Protection: ad-blocking partly on (1 of ${feeds.length} lists on)` }).waitFor({ timeout: 20000 })
      assert.equal(await page.getByText('Protection: ad-blocking ON').count(), 0)
      await shot('dashboard-ads-mixed')
      await open('/welcome', await welcome(), 'Setup guide')
      await until('the guide loaded', async () => (await item.getAttribute('data-done').catch(() => null)) === 'false' || 'not yet', 20000)
      await page.getByRole('button', { name: 'Enable it →' }).click()
      await page.getByRole('button', { name: 'Turn on ad & tracker blocking' }).click()
      await page.getByRole('heading', { name: 'Ad & tracker blocking is ON' }).waitFor({ timeout: 30000 })
      const after = await adLists()
      assert.deepEqual(after.filter((f) => Number(f.enabled) !== 1).map((f) => f.name), [], 'every ad and tracking list on')
      await apiCall('POST', '/confirm', {})
      await open('/dashboard', 'Dashboard', 'Dashboard')
      await pill.filter({ hasText: 'Protection: ad-blocking ON' }).waitFor({ timeout: 20000 })
    } finally {
      for (const f of feeds) await put(f, f.enabled)
      await apiCall('POST', '/confirm', {})
    }
  })

  await run('a trickle on the throughput chart is "<0.01" at its foot, never a full-height spike of "peak 0.00 Mbps"', async () => {
    // Samples 10 s apart, newest first, with a few bytes each way: a few bit/s.
    const now = Date.now()
    const samples = Array.from({ length: 6 }, (_, i) => ({
      ts: new Date(now - i * 10000).toISOString().replace(/\.\d+Z$/, 'Z'),
      rx: 1000000 + (5 - i) * 40 + (i % 2) * 7,
      tx: 2000000 + (5 - i) * 12,
      conntrack: 3,
      autoblocks: 0,
    }))
    const metrics = api('/metrics')
    // Built anew from another screen, so that every figure it shows is of these samples.
    await open('/about', 'About', null)
    await page.route(metrics, (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(samples) }))
    try {
      await page.evaluate(() => { location.hash = '#/dashboard' })
      await page.getByRole('heading', { level: 1, name: 'Dashboard', exact: true }).waitFor()
      const chart = page.locator('svg[data-chart=throughput]')
      await chart.locator('polyline').first().waitFor({ state: 'attached' })
      const figure = page.locator('[data-stat=throughput] .stat-value')
      await until('the trickle\'s figure', async () => (await figure.textContent()) === '<0.01 / <0.01' || await figure.textContent(), 20000)
      await page.getByText('peak <0.01 Mbps').waitFor()
      assert.equal(await page.getByText('peak 0.00 Mbps').count(), 0)
      const ys = (await chart.locator('polyline').evaluateAll((ls) => ls.map((l) => l.getAttribute('points')).join(' ')))
        .split(' ').map((p) => Number(p.split(',')[1]))
      assert.ok(ys.length > 0 && ys.every((y) => y > 130), `a trickle stays at the chart's foot (y ${ys.join(', ')} of 140)`)
      await shot('dashboard-trickle')
    } finally {
      await page.unroute(metrics)
    }
  })

  await run('the VPN identity stands when only the peers\' read fails', async () => {
    const identity = await apiJSON('/vpn/identity')
    assert.ok(identity.public_key, 'the box has a VPN identity')
    const why = 'e2e: peers unreadable'
    const peers = api('/vpn/peers')
    await open('/about', 'About', null)
    await page.route(peers, refuse(why))
    try {
      await page.evaluate(() => { location.hash = '#/vpn' })
      await page.getByRole('heading', { level: 1, name: 'VPN', exact: true }).waitFor()
      await panel('Peers').locator('[data-load=failed]', { hasText: why }).waitFor({ timeout: 20000 })
      const idPanel = panel("This box's identity")
      await until('the identity shown', async () => (await idPanel.locator('input.mono').first().inputValue().catch(() => '')) === identity.public_key || 'not yet', 20000)
      assert.equal(await idPanel.locator('[data-load=failed]').count(), 0, 'the identity panel does not say "Not loaded"')
      assert.ok(await idPanel.getByRole('button', { name: 'Edit' }).isEnabled())
      await shot('vpn-peers-unread')
    } finally {
      await page.unroute(peers)
    }
  })

  if (failures.length) throw new Error('failing word steps:\n  ' + failures.join('\n  '))
}
