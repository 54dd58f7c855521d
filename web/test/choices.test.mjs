// The console's option lists come from the store's description of its columns: every value
// the console puts words to is one the store allows, and no select writes its own list.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { LABELS } from '../src/lib/labels.js'

const here = new URL('.', import.meta.url).pathname
const stored = JSON.parse(readFileSync(join(here, '../../src/store/choices.json'), 'utf8'))
const src = join(here, '../src')

function sources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : e.name.endsWith('.vue') ? [join(dir, e.name)] : [],
  )
}

test("every labelled value is one of its column's stored choices", () => {
  for (const [key, words] of Object.entries(LABELS)) {
    const [table, column] = key.split('.')
    const allowed = stored[table]?.[column]?.choices
    assert.ok(allowed, `${key} is not a stored column with choices`)
    for (const value of Object.keys(words))
      assert.ok(allowed.includes(value), `${key}: "${value}" is not one of ${allowed}`)
  }
})

test('every column the console offers is one the store describes', () => {
  for (const file of sources(src)) {
    for (const [, key] of readFileSync(file, 'utf8').matchAll(
      /(?:<Options of=|initial\()["']([\w.]+)["']/g,
    )) {
      const [table, column] = key.split('.')
      assert.ok(stored[table]?.[column]?.choices, `${file}: ${key} has no stored choices`)
    }
  }
})

test('no select writes a stored list of its own', () => {
  const values = new Set(Object.values(stored).flatMap((t) => Object.values(t).flatMap((c) => c.choices)))
  for (const file of sources(src)) {
    for (const m of readFileSync(file, 'utf8').matchAll(/<option(?: value="([^"]*)")?>([^<{]*)<\/option>/g)) {
      const [option, value] = [m[0], m[1] ?? m[2].trim()]
      assert.ok(
        !values.has(value),
        `${file}: ${option} repeats a stored choice; use <Options of="table.column" />`,
      )
    }
  }
})
