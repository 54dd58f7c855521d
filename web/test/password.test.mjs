import { test } from 'node:test'
import assert from 'node:assert/strict'
import { passwordProblem, PASSWORD_RULE } from '../src/lib/password.js'

test('passwords: 8 to 1024 bytes of UTF-8, the box\'s own text otherwise', () => {
  const cases = [
    ['', PASSWORD_RULE],
    ['abc', PASSWORD_RULE],
    ['1234567', PASSWORD_RULE],
    ['12345678', ''],
    // Four characters, eight bytes.
    ['éééé', ''],
    ['ééé', PASSWORD_RULE],
    ['x'.repeat(1024), ''],
    ['x'.repeat(1025), PASSWORD_RULE],
    // 512 characters, 1026 bytes.
    ['é'.repeat(513), PASSWORD_RULE],
  ]
  for (const [p, want] of cases) assert.equal(passwordProblem(p), want, JSON.stringify(p.slice(0, 12)) + ' of ' + p.length)
})
