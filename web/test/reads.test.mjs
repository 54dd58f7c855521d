import { test } from 'node:test'
import assert from 'node:assert/strict'
import { allReads } from '../src/lib/reads.js'

test('a form built from several reads: loaded only when all are, failed with the first failure, a retry of what is open', () => {
  const asked = []
  const read = (name, state) => ({ tracked: true, loaded: false, failed: false, why: '', ...state, retry: () => asked.push(name) })
  const rows = read('rows', { loaded: true })
  const wans = read('wans', { failed: true, why: 'WAN IPs: boom' })
  const late = read('late')
  assert.equal(allReads(rows).loaded, true, 'one read, as a list of one')
  const both = allReads([rows, wans, late])
  assert.deepEqual([both.loaded, both.failed, both.why], [false, true, 'WAN IPs: boom'])
  both.retry()
  assert.deepEqual(asked, ['wans', 'late'], 'the rows that came back are not read again')
  const waiting = allReads([rows, late])
  assert.deepEqual([waiting.loaded, waiting.failed, waiting.tracked], [false, false, true], 'still loading')
  assert.equal(allReads([rows, { nothingToRead: true, loaded: true }]).loaded, true)
})
