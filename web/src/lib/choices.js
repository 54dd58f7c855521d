// Each stored column's allowed values and default, as the store describes its columns, so the
// console's option lists and new rows never hold a list of their own.
import stored from '../../../src/store/choices.json'
import { LABELS } from './labels.js'

function column(key) {
  const [table, name] = key.split('.')
  const c = stored[table]?.[name]
  if (!c) throw new Error(`no stored choices for ${key}`)
  return c
}

// key: "table.column". Its values in the store's order, each with the words it shows.
export function choices(key) {
  const words = LABELS[key] || {}
  return column(key).choices.map((value) => ({ value, label: words[value] ?? value }))
}

// What a new row starts with: the store's default, or its first choice where it has none.
export function initial(key) {
  const c = column(key)
  return c.default ?? c.choices[0]
}
