// DNS filtering beyond its tables: the engine's state and statistics, pausing, upstreams,
// schedules, presets and profiles, categories and services, the allow and block lists with
// their bulk forms, the query log, feed refreshes, and the threat feeds' refresh.
import { api } from '../lib/client.js'

export const stats = () => api.get('/dns/stats')
export const capacity = () => api.get('/dns/capacity')
export const liveCounters = () => api.get('/dns/live')
export const protection = () => api.get('/dns/protection')
export const pauseProtection = (minutes) => api.post('/dns/pause', { minutes })
export const resumeProtection = () => api.post('/dns/resume', {})
export const upstream = () => api.get('/dns/upstream')
export const setUpstream = (body) => api.put('/dns/upstream', body)
export const schedules = () => api.get('/dns/schedules')
export const setSchedules = (list) => api.put('/dns/schedules', list)
export const applyPreset = (body) => api.post('/dns/preset', body)
export const createProfile = (body) => api.post('/dns/profile', body)

export const categories = () => api.get('/dns/categories')
export const addCategory = (row) => api.post('/dns/categories', row)
export const updateCategory = (id, row) => api.put(`/dns/categories/${id}`, row)

export const servicesAvailable = () => api.get('/dns/services/available')
export const services = (clientId) => api.get('/dns/services?client_id=' + clientId)
export const setService = (body) => api.put('/dns/services', body)

// kind: 'allow' or 'block'; query: URLSearchParams text (q, page, size, client_id).
export const ruleList = (kind, query) => api.get(`/dns/${kind}list?${query}`)
export const addRules = (body) => api.post('/dns/rules/bulk', body)
export const importRules = (body) => api.post('/dns/rules/import', body)
export const downloadRules = (kind, clientId) =>
  api.download(`/dns/rules/export?kind=${kind}&client_id=${clientId}`, `dns-${kind}list.txt`)

// query: URLSearchParams text (q, client, verdict, limit), or a bare limit.
export const queryLog = (query) => api.get('/dns/querylog?' + query)
export const downloadQueryLog = () => api.download('/dns/querylog/export', 'dns-querylog.csv')

export const refreshFeeds = () => api.post('/dns/feeds/refresh', {})
export const refreshFeed = (id) => api.post(`/dns/feeds/${id}/refresh`, {})
export const refreshThreatFeeds = () => api.post('/threat/refresh', {})
