// File transfers that go around the JSON client: a download saved from a fetched reply and an
// upload whose body is a file's text exactly as chosen. Both carry the same-origin cookie.

// Resolves on success; rejects with "HTTP <status>" otherwise.
export async function fetchToFile(path, name) {
  const res = await fetch('/api' + path, { credentials: 'same-origin' })
  if (!res.ok) throw new Error('HTTP ' + res.status)
  const url = URL.createObjectURL(await res.blob())
  const a = document.createElement('a')
  a.href = url
  a.download = name
  document.body.appendChild(a)
  a.click()
  a.remove()
  setTimeout(() => URL.revokeObjectURL(url), 1000)
}

export async function postText(path, text) {
  const res = await fetch('/api' + path, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: text,
  })
  if (!res.ok) throw new Error('HTTP ' + res.status)
}
