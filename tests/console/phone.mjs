// A phone's screen measured by its element boxes: no table cell past the edge, cut or under
// another element; no panel that must be scrolled sideways; every control at least 40 px each
// way and every link of the footer and the section bar at least 24 px tall; every placeholder
// read whole.
import assert from 'node:assert/strict'

export async function phoneFits(page, where) {
  const faults = await page.evaluate(() => {
    const out = []
    const shown = (el) => {
      const r = el.getBoundingClientRect()
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'
    }
    const name = (el) => (el.textContent || el.getAttribute('aria-label') || el.name || el.placeholder || el.tagName).trim().slice(0, 30)
    for (const td of document.querySelectorAll('main table.table td')) {
      if (!shown(td)) continue
      td.scrollIntoView({ block: 'center' })
      const r = td.getBoundingClientRect()
      if (r.left < -0.5 || r.right > window.innerWidth + 0.5) out.push(`cell "${name(td)}" lies at x ${Math.round(r.left)}–${Math.round(r.right)}`)
      if (td.scrollWidth > td.clientWidth + 1) out.push(`cell "${name(td)}" is cut: ${td.scrollWidth} px in ${td.clientWidth}`)
      const x = Math.min(Math.max(r.left + r.width / 2, 1), window.innerWidth - 1)
      const y = Math.min(Math.max(r.top + r.height / 2, 1), window.innerHeight - 1)
      const top = document.elementFromPoint(x, y)
      if (top && top !== td && !td.contains(top)) out.push(`cell "${name(td)}" lies under ${top.tagName}.${top.className}`)
    }
    for (const p of document.querySelectorAll('main .panel'))
      if (shown(p) && p.scrollWidth > p.clientWidth + 1) out.push(`panel "${name(p.querySelector('.panel-title') || p)}" scrolls sideways: ${p.scrollWidth} px in ${p.clientWidth}`)
    const controls = 'button, select, textarea, input:not([type=checkbox]):not([type=radio]):not([type=file]):not([type=hidden]), [tabindex="0"]'
    for (const el of document.querySelectorAll(`main :is(${controls}), .topbar :is(${controls})`)) {
      if (!shown(el)) continue
      const r = el.getBoundingClientRect()
      if (r.width < 39.5 || r.height < 39.5) out.push(`control "${name(el)}" is ${Math.round(r.width)}x${Math.round(r.height)} px`)
    }
    for (const a of document.querySelectorAll('main .footer a, main .subnav a')) {
      if (!shown(a)) continue
      const r = a.getBoundingClientRect()
      if (r.height < 23.5) out.push(`link "${name(a)}" is ${Math.round(r.height)} px tall`)
    }
    const ctx = document.createElement('canvas').getContext('2d')
    for (const el of document.querySelectorAll('main input[placeholder]')) {
      if (!shown(el) || el.value) continue
      const cs = getComputedStyle(el)
      ctx.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight)
      if (ctx.measureText(el.placeholder).width > room + 1) out.push(`placeholder "${el.placeholder}" is cut to ${Math.round(room)} px`)
    }
    window.scrollTo(0, 0)
    return out
  })
  assert.deepEqual(faults, [], `${where} at 390 px`)
}
