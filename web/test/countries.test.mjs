import { test } from 'node:test'
import assert from 'node:assert/strict'
import { COUNTRIES, PRESETS, searchCountries, countryName } from '../src/lib/countries.js'

test('country table: 249 codes, by name, accented initials last', () => {
  assert.equal(COUNTRIES.length, 249)
  assert.equal(new Set(COUNTRIES.map((c) => c.cc)).size, 249)
  assert.deepEqual(COUNTRIES.at(-1), { cc: 'AX', name: 'Åland Islands' })
  assert.equal(countryName('gb'), 'Britain (UK)')
  assert.equal(countryName('ZZ'), 'ZZ')
  assert.equal(PRESETS.EU.length, 27)
})

test('search: code or name, not yet listed, at most 18', () => {
  const de = searchCountries('de', [])
  assert.ok(de.some((c) => c.cc === 'DE') && de.length <= 18)
  assert.ok(de.every((c) => c.cc.toLowerCase().includes('de') || c.name.toLowerCase().includes('de')))
  assert.ok(!searchCountries('germany', ['DE']).length)
  assert.equal(searchCountries('a', []).length, 18)
  assert.deepEqual(searchCountries('  ', []), [])
})
