// What every screen shares: its error box, its transient note, its polling timers (all
// stopped when the screen closes) and its load state, kept apart as loading, failed (with
// why, and a retry) and loaded, so a failed read never reads as an empty list.
import { ref, reactive, provide, watch, onMounted, onBeforeUnmount } from 'vue'
import { link, loadError, NOT_ANSWERING } from './client.js'
import { trial } from './trial.js'

export const SCREEN_KEY = 'screen'
// Given by an EditForm to the save buttons inside it: whether what the form edits was read.
export const FORM_READ_KEY = 'form-read'
// An EditForm's load for a form of a new row: there is nothing stored to read first.
export const NOTHING_TO_READ = Object.freeze({ nothingToRead: true, loaded: true })
// A note given while its screen was being built anew (after a rollback or an import): the
// screen built for that epoch shows it.
const carried = ref(null)
// The least time between two re-reads of a load after the box answers again.
const REREAD_GAP_MS = 3000

// One read's state for the "nothing here" boxes below it: loading, failed (with why, and a
// retry) or loaded. A screen has one; a tab that reads on its own has its own. shared: false
// keeps it from the components below (it is then given to an Empty by its load prop). what:
// the name of what it reads, for a form that says which of its reads failed.
export function useLoad({ shared = true, what = '' } = {}) {
  const loads = []
  // tracked: the reads are registered, so "not yet loaded" means loading.
  const state = reactive({ tracked: false, loaded: false, failed: false, why: '', retry })
  function retry() {
    for (const fn of loads) fn()
  }
  // A read failed: what was shown stays (greyed while the box is away); what never loaded
  // says it failed instead of showing nothing.
  function failed(e) {
    if (e && e.status === 401) return
    if (!state.loaded) {
      state.failed = true
      const why = (e && e.status === 0) || !e ? NOT_ANSWERING : e.message || String(e)
      state.why = what ? what + ': ' + why : why
    }
  }
  // A new question (another filter, another page): what it answers is not known yet.
  function again() {
    state.tracked = true
    state.loaded = false
    state.failed = false
  }
  function loaded() {
    state.loaded = true
    state.failed = false
    state.why = ''
  }
  // fn: the read, run on open and by Retry; asked: false for a read that waits for the
  // operator's first question (a search).
  function track(fn, asked = true) {
    if (asked) state.tracked = true
    loads.push(fn)
    return fn
  }
  // The box answers again: what is shown may be stale, so it is read again. Not more often
  // than every few seconds: a read that keeps failing while the rest answers would otherwise
  // go round in a loop with the answers of the others.
  let reread = 0
  let rereadTimer = null
  watch(
    () => link.down,
    (down) => {
      if (down || !state.tracked || rereadTimer) return
      rereadTimer = setTimeout(
        () => {
          rereadTimer = null
          reread = Date.now()
          if (!link.down) retry()
        },
        Math.max(0, reread + REREAD_GAP_MS - Date.now()),
      )
    },
  )
  onBeforeUnmount(() => clearTimeout(rereadTimer))
  if (shared) provide(SCREEN_KEY, state)
  return { state, failed, loaded, again, track, retry }
}

export function useScreen() {
  const error = ref('')
  const note = ref('')
  const timers = []
  let noteTimer = null
  const load = useLoad()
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
  function showError(e) {
    error.value = loadError(e)
    load.failed(e)
  }
  // A read succeeded.
  function loaded() {
    error.value = ''
    load.loaded()
  }
  // own: the load state of a read that has one of its own (useLoad({ shared: false })).
  function poll(fn, ms, own = load) {
    own.track(fn)
    onMounted(() => {
      fn()
      timers.push(setInterval(fn, ms))
    })
  }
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
  return { error, note, notify, showError, loaded, track: load.track, poll, state: load.state }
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
