// The console's own questions and notices, shown in the page by Dialogs.vue one at a time:
// ask() resolves true or false, notice() once it is dismissed.
import { reactive } from 'vue'

export const dialogs = reactive({ queue: [] })

function show(kind, text, opts) {
  return new Promise((resolve) => {
    dialogs.queue.push({
      kind,
      text: String(text ?? ''),
      title: opts.title || (kind === 'ask' ? 'Please confirm' : 'Notice'),
      ok: opts.ok || (kind === 'ask' ? 'Continue' : 'OK'),
      danger: !!opts.danger,
      resolve,
    })
  })
}
export const ask = (text, opts = {}) => show('ask', text, opts)
export const notice = (text, opts = {}) => show('notice', text, opts)

// Ends the dialog in front with answer (a notice always ends with true).
export function answer(value) {
  const d = dialogs.queue.shift()
  if (d) d.resolve(d.kind === 'ask' ? !!value : true)
}
