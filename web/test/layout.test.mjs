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

// The opening and closing tags of a template, in order, with quoted attribute values (which
// may hold ">") kept inside their tag.
const VOID = new Set(['input', 'br', 'img', 'hr', 'meta', 'link', 'source', 'col', 'wbr'])
function tags(template) {
  const out = []
  const re = /<(\/?)([A-Za-z][\w-]*)((?:[^>"']|"[^"]*"|'[^']*')*?)(\/?)>/g
  for (let m; (m = re.exec(template)); ) {
    out.push({ close: m[1] === '/', name: m[2], attrs: m[3], selfClosing: m[4] === '/' || VOID.has(m[2].toLowerCase()), at: m.index, end: re.lastIndex })
  }
  return out
}
const templateOf = (text) => {
  const start = text.indexOf('<template>')
  return start < 0 ? '' : text.slice(start + '<template>'.length, text.lastIndexOf('</template>'))
}

// Where a template saves: a SaveButton outside an EditForm, and a button written by hand that
// does a save's work (says Save, shows the saving label, or is a dialog's main button).
export function unguardedSaves(template) {
  const found = []
  const open = []
  const list = tags(template)
  for (let i = 0; i < list.length; i++) {
    const t = list[i]
    if (t.close) {
      const at = open.lastIndexOf(t.name)
      if (at >= 0) open.length = at
      continue
    }
    if (t.name === 'SaveButton' && !open.includes('EditForm')) found.push('SaveButton outside an EditForm')
    if (t.name === 'button' && !t.selfClosing) {
      const closeAt = list.findIndex((c, j) => j > i && c.close && c.name === 'button')
      const text = template.slice(t.end, closeAt < 0 ? undefined : list[closeAt].at).trim()
      const dialogMain = /\bprimary\b/.test(t.attrs) && isInside(list, i, 'dialog-actions')
      if (/^Save\b/.test(text) || /\.label\(/.test(text) || dialogMain) found.push(`hand-written save: ${text.replace(/\s+/g, ' ').slice(0, 40)}`)
    }
    if (!t.selfClosing) open.push(t.name)
  }
  return found
}
// Whether tag i lies inside an element whose class holds cls.
function isInside(list, i, cls) {
  let depth = 0
  for (let j = i - 1; j >= 0; j--) {
    const t = list[j]
    if (t.selfClosing) continue
    if (t.close) depth++
    else if (depth > 0) depth--
    else if (new RegExp(`class="[^"]*\\b${cls}\\b`).test(t.attrs)) return true
  }
  return false
}

// A form shows and saves only what it read: every save goes through the one SaveButton, and
// every SaveButton sits inside an EditForm, which enables it once its read came back.
test('every save waits for what its form edits', () => {
  const offenders = []
  for (const f of files(src)) {
    const name = relative(src, f).split(sep).join('/')
    // The in-page questions answer yes or no and edit nothing.
    if (!f.endsWith('.vue') || name === 'components/SaveButton.vue' || name === 'components/Dialogs.vue') continue
    const text = readFileSync(f, 'utf8')
    for (const what of unguardedSaves(templateOf(text))) offenders.push(`${name}: ${what}`)
    if (/\buseSaving\b/.test(text)) offenders.push(`${name}: its own saving state instead of SaveButton`)
  }
  assert.deepEqual(offenders, [])
})

test('the save check finds what it is for', () => {
  assert.deepEqual(unguardedSaves('<div><SaveButton :action="a" /></div>'), ['SaveButton outside an EditForm'])
  assert.deepEqual(unguardedSaves('<EditForm :load="x"><div class="row"><SaveButton :action="a" /></div></EditForm>'), [])
  assert.deepEqual(unguardedSaves('<EditForm :load="x"></EditForm><SaveButton :action="a" />'), ['SaveButton outside an EditForm'])
  assert.deepEqual(unguardedSaves('<td><button type="button" class="btn small primary" @click="save(r)">Save</button></td>'), ['hand-written save: Save'])
  assert.deepEqual(unguardedSaves('<button type="submit" :disabled="s.busy.value">{{ s.label(\'Block\') }}</button>'), ["hand-written save: {{ s.label('Block') }}"])
  assert.deepEqual(unguardedSaves('<div class="dialog-actions"><button type="button" class="btn" @click="x = null">Cancel</button><button type="button" class="btn primary" @click="add">Add</button></div>'), ['hand-written save: Add'])
  assert.deepEqual(unguardedSaves('<button type="button" class="btn primary" :disabled="x > 1" @click="open">Add forward</button>'), [])
})
