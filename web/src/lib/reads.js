// Several reads as one: loaded once every one came back; failed (with the first failure's
// why) while one failed; its retry reads again each one that has not come back.
export function allReads(loads) {
  const list = [].concat(loads)
  const open = list.filter((l) => !l.loaded)
  const failed = open.find((l) => l.failed)
  return {
    tracked: true,
    loaded: open.length === 0,
    failed: !!failed,
    why: failed ? failed.why : '',
    retry: () => open.forEach((l) => l.retry && l.retry()),
  }
}
