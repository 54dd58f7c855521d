// Each table cell carries its column's name, for the phone's layout that shows a table as a
// list of rows with the name before each value. A cell that spans columns, or sits under a
// column without a name, carries none.
export function labelCells(root) {
  for (const table of root.querySelectorAll('table.table')) {
    const names = [...table.querySelectorAll('thead th')].map((th) => th.textContent.trim())
    for (const tr of table.querySelectorAll('tbody tr')) {
      let col = 0
      for (const td of tr.children) {
        const span = Number(td.getAttribute('colspan')) || 1
        const name = span === 1 ? names[col] || '' : ''
        if (name) {
          if (td.getAttribute('data-label') !== name) td.setAttribute('data-label', name)
        } else if (td.hasAttribute('data-label')) td.removeAttribute('data-label')
        col += span
      }
    }
  }
}
