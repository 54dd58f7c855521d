import { test } from 'node:test'
import assert from 'node:assert/strict'
import { COUNTRIES, PRESETS, searchCountries, countryName, topBlockedCountries } from '../src/lib/countries.js'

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

test('blocked source countries: at most six, the most first, bars against the largest', () => {
  const rows = [['de', 5], ['US', 9], ['FR', 1], ['CN', 9], ['RU', 3], ['BR', 2], ['IN', 4], ['XX1', 8], ['NL', 0], [null, 3]]
  const top = topBlockedCountries(rows.map(([cc, count]) => ({ cc, count })))
  assert.deepEqual(top.map((c) => c.cc), ['CN', 'US', 'DE', 'IN', 'RU', 'BR'])
  assert.equal(top[2].name, 'Germany')
  assert.deepEqual([top[0].share, top[1].share], [100, 100])
  assert.equal(Math.round(top[5].share), 22)
  assert.deepEqual(topBlockedCountries(undefined), [])
  assert.deepEqual(topBlockedCountries({ error: 'x' }), [])
})
