import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src')
const files = (dir) => readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]))

// Text from the box (host names, log lines, notes) is only ever shown as text, and nothing
// is compiled at run time (the page runs without 'unsafe-eval').
test('no markup from strings and no run-time code', () => {
  for (const f of files(src)) {
    const text = readFileSync(f, 'utf8')
    for (const bad of ['v-html', 'innerHTML', 'outerHTML', 'insertAdjacentHTML', 'new Function', 'eval(', 'document.write'])
      assert.ok(!text.includes(bad), `${f} uses ${bad}`)
  }
})

// Questions and notices are the console's own dialogs (lib/dialogs.js): a browser alert(),
// confirm() or prompt() blocks the page and cannot be styled or reached the same way. A
// module may still call a function of its own by one of those names (the commit-confirm
// call is named confirm).
test('no browser alert, confirm or prompt', () => {
  const offenders = []
  for (const f of files(src)) {
    const text = readFileSync(f, 'utf8')
    for (const name of ['alert', 'confirm', 'prompt']) {
      if (new RegExp(`\\bwindow\\.${name}\\(`).test(text)) offenders.push(`${f}: window.${name}(`)
      const own = new RegExp(`import\\s*\\{[^}]*\\b${name}\\b[^}]*\\}|function\\s+${name}\\(`).test(text)
      if (!own && new RegExp(`(^|[^.\\w])${name}\\(`).test(text)) offenders.push(`${f}: ${name}(`)
    }
  }
  assert.deepEqual(offenders, [])
})
