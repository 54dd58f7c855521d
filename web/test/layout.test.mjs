import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, dirname, relative, sep } from 'node:path'
import { fileURLToPath } from 'node:url'

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'src')
const files = (dir) => readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? files(join(dir, n)) : [join(dir, n)]))

// Screens, components and helpers call the named functions under src/api; only those
// modules hold the box's paths and speak to the client or the file transfers.
test('only src/api speaks to the client', () => {
  const speaks = [/import\s*\{[^}]*\bapi\b[^}]*\}\s*from\s*'[^']*client\.js'/, /\bapi\.(get|post|put|del|download)\(/, /import\s*\{[^}]*\}\s*from\s*'[^']*transfer\.js'/]
  const offenders = []
  for (const f of files(src)) {
    const name = relative(src, f).split(sep).join('/')
    if (name.startsWith('api/') || name === 'lib/client.js') continue
    const text = readFileSync(f, 'utf8')
    for (const re of speaks) if (re.test(text)) offenders.push(`${name}: ${re}`)
  }
  assert.deepEqual(offenders, [])
})
