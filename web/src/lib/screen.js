// What every screen shares: its error box, its transient note and its polling timers, all
// stopped when the screen closes.
import { ref, onMounted, onBeforeUnmount } from 'vue'
import { loadError } from './client.js'

export function useScreen() {
  const error = ref('')
  const note = ref('')
  const timers = []
  let noteTimer = null
  function notify(text, ms = 2500) {
    note.value = text
    clearTimeout(noteTimer)
    noteTimer = setTimeout(() => {
      note.value = ''
    }, ms)
  }
  function showError(e) {
    error.value = loadError(e)
  }
  function poll(fn, ms) {
    onMounted(() => {
      fn()
      timers.push(setInterval(fn, ms))
    })
  }
  onBeforeUnmount(() => {
    timers.forEach(clearInterval)
    clearTimeout(noteTimer)
  })
  return { error, note, notify, showError, poll }
}

// Runs a call and gives undefined on failure (for the loads whose failure shows nothing).
export async function quiet(p) {
  try {
    return await p
  } catch {
    return undefined
  }
}
