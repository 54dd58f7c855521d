// What every screen shares: its error box, its transient note, its polling timers (all
// stopped when the screen closes) and its load state, kept apart as loading, failed (with
// why, and a retry) and loaded, so a failed read never reads as an empty list.
import { ref, reactive, provide, watch, onMounted, onBeforeUnmount } from 'vue'
import { link, loadError, NOT_ANSWERING } from './client.js'
import { trial } from './trial.js'

export const SCREEN_KEY = 'screen'
// A note given while its screen was being built anew (after a rollback or an import): the
// screen built for that epoch shows it.
const carried = ref(null)

export function useScreen() {
  const error = ref('')
  const note = ref('')
  const timers = []
  const loads = []
  let noteTimer = null
  // tracked: the screen registered its loads, so "not yet loaded" means loading.
  const state = reactive({ tracked: false, loaded: false, failed: false, why: '', retry })
  function retry() {
    for (const fn of loads) fn()
  }
  const born = trial.epoch
  function notify(text, ms = 2500) {
    if (trial.epoch !== born) {
      carried.value = { text, ms, epoch: trial.epoch }
      return
    }
    note.value = text
    clearTimeout(noteTimer)
    noteTimer = setTimeout(() => {
      note.value = ''
    }, ms)
  }
  // A read failed: what was shown stays (greyed while the box is away); a screen that never
  // loaded says it failed instead of showing nothing.
  function showError(e) {
    error.value = loadError(e)
    if (e && e.status === 401) return
    if (!state.loaded) {
      state.failed = true
      state.why = (e && e.status === 0) || !e ? NOT_ANSWERING : e.message || String(e)
    }
  }
  // A read succeeded.
  function loaded() {
    error.value = ''
    state.loaded = true
    state.failed = false
    state.why = ''
  }
  // fn: the screen's read, run on open and by Retry.
  function track(fn) {
    state.tracked = true
    loads.push(fn)
    return fn
  }
  function poll(fn, ms) {
    track(fn)
    onMounted(() => {
      fn()
      timers.push(setInterval(fn, ms))
    })
  }
  // The box answers again: what is shown may be stale, so it is read again.
  watch(
    () => link.down,
    (down) => {
      if (!down) retry()
    },
  )
  provide(SCREEN_KEY, state)
  watch(
    carried,
    (c) => {
      if (!c || c.epoch !== born) return
      carried.value = null
      notify(c.text, c.ms)
    },
    { immediate: true },
  )
  onBeforeUnmount(() => {
    timers.forEach(clearInterval)
    clearTimeout(noteTimer)
  })
  return { error, note, notify, showError, loaded, track, poll, state }
}

// Runs a call and gives undefined on failure (for the loads whose failure shows nothing).
export async function quiet(p) {
  try {
    return await p
  } catch {
    return undefined
  }
}

// A save's button text while it runs: "Applying…", then "Waiting for the box…" once a
// change has gone unanswered for a while.
export function useSaving() {
  const busy = ref(false)
  const label = (idle) => (!busy.value ? idle : link.writesWaiting > 0 ? 'Waiting for the box…' : 'Applying…')
  async function run(fn) {
    if (busy.value) return
    busy.value = true
    try {
      return await fn()
    } finally {
      busy.value = false
    }
  }
  return { busy, label, run }
}
