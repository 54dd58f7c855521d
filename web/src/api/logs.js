// The log streams: recent lines, a search by address and time, CSV exports, and the audit
// trail.
import { api } from '../lib/client.js'

// { stream, limit, offset, q }: q only when not empty.
export function recentLogs({ stream, limit, offset, q }) {
  return api.get(
    `/logs/recent?stream=${stream}&limit=${limit}&offset=${offset}` +
      (q ? '&q=' + encodeURIComponent(q) : ''),
  )
}
// query: URLSearchParams text (stream, ip, from, to).
export const searchLogs = (query) => api.get('/logs/search?' + query)
export const audit = () => api.get('/audit')
export const downloadRecent = (stream, ip, name) =>
  api.download(`/logs/export?stream=${stream}` + (ip ? '&ip=' + encodeURIComponent(ip) : ''), name)
export const downloadSearch = (query, name) => api.download('/logs/export?' + query, name)
