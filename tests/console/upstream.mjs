// The upstream presets say the transport the box really uses for them, the custom field
// offers only the forms the box takes, a refused scheme is said, and a failing encrypted
// upstream is said on the DNS screen. The box's own upstream stays as it was: a real
// DNS-over-TLS preset would try the internet from the test's namespace.
import assert from 'node:assert/strict'
import { stepRunner } from './truth.mjs'

export async function upstreamPresets(t) {
  const { page, open, shot, apiCall, apiJSON, WIDE } = t
  const { run, failures } = stepRunner(t)
  const isUpstream = (u) => new URL(u).pathname === '/api/dns/upstream'
  await page.setViewportSize(WIDE)

  // From another screen, so the DNS screen loads its reads again.
  const openCapabilities = async () => {
    await open('/dashboard', 'Dashboard', 'Dashboard')
    await open('/dns', 'DNS filtering', 'DNS filtering')
    await page.getByRole('tab', { name: 'Categories', exact: true }).click()
    await page.getByRole('button', { name: 'Advanced', exact: true }).click()
    await page.locator('select[name=upstream]').waitFor()
  }

  await run('upstream presets: each label names the transport its preset uses', async () => {
    const stored = await apiJSON('/dns/upstream')
    await openCapabilities()
    const labels = await page.locator('select[name=upstream] option').allTextContents()
    const label = (key) => page.locator(`select[name=upstream] option[value=${key}]`).textContent()
    for (const key of ['cloudflare', 'quad9', 'google']) {
      const preset = stored.presets[key]
      const said = await label(key)
      if (preset.startsWith('tls://'))
        assert.match(said, /\(DNS over TLS\)$/, `${key}: ${said} for ${preset}`)
      else assert.match(said, /\(plain DNS\)$/, `${key}: ${said} for ${preset}`)
    }
    assert.ok(stored.presets.quad9.startsWith('tls://9.9.9.9:853#'), stored.presets.quad9)
    assert.ok(stored.presets.cloudflare.startsWith('tls://1.1.1.1:853#'), stored.presets.cloudflare)
    assert.ok(!labels.some((l) => l.includes('DoH')), `no preset says DoH: ${labels}`)
  })

  await run(
    'custom upstream: the field offers the forms taken, and a scheme the box does not speak is refused in words',
    async () => {
      const stored = await apiJSON('/dns/upstream')
      await openCapabilities()
      await page.locator('select[name=upstream]').selectOption('custom')
      const field = page.locator('input[name=upstream_url]')
      const hint = await field.getAttribute('placeholder')
      assert.ok(hint.includes('tls://') && hint.includes('host:port'), hint)
      assert.ok(!/https:|quic:/.test(hint), `the placeholder invites no scheme the box refuses: ${hint}`)
      await field.fill('https://dns.example/dns-query')
      await page.getByRole('button', { name: 'Set custom upstream' }).click()
      await page
        .getByText('tls://address[:port][#name]; https:// is not a scheme the box speaks', { exact: false })
        .first()
        .waitFor({ timeout: 15000 })
      const after = await apiJSON('/dns/upstream')
      assert.equal(after.url, stored.url, 'a refused upstream is not stored')
      await shot('dns-upstream-refused')
    },
  )

  await run('a failing encrypted upstream is said on the DNS screen', async () => {
    const real = await apiJSON('/dns/upstream')
    const error =
      'DNS over TLS to 9.9.9.9:853 (dns.quad9.net): certificate not accepted for dns.quad9.net: hostname mismatch'
    const body = {
      ...real,
      mode: 'quad9',
      url: real.presets.quad9,
      status: {
        transport: 'tls',
        upstream: real.presets.quad9,
        state: 'failing',
        since: '2026-12-18T00:00:00Z',
        error,
      },
    }
    await page.route(isUpstream, (route) =>
      route.request().method() === 'GET'
        ? route.fulfill({
            status: 200,
            contentType: 'application/json',
            body: JSON.stringify(body),
          })
        : route.continue(),
    )
    try {
      await openCapabilities()
      const said = page.locator('.upstream-failing[role=alert]')
      await said.waitFor({ timeout: 15000 })
      const text = await said.textContent()
      assert.ok(text.includes(error), text)
      assert.ok(text.includes('never falls back to plain DNS'), text)
      await shot('dns-upstream-failing')
      // The same upstream working says nothing of the kind.
      body.status = { ...body.status, state: 'ok', error: undefined }
      await openCapabilities()
      await page.locator('select[name=upstream]').waitFor()
      assert.equal(await page.locator('.upstream-failing').count(), 0)
    } finally {
      await page.unroute(isUpstream)
    }
    const now = await apiJSON('/dns/upstream')
    assert.equal(now.url, real.url, 'the box kept its upstream')
    assert.equal((await apiCall('GET', '/dns/upstream')).status, 200)
  })

  if (failures.length) throw new Error('failing upstream steps:\n  ' + failures.join('\n  '))
}
