// What the box sees: the dashboard, metrics and counters, live connections, bandwidth use,
// and alerts with their history.
import { api } from '../lib/client.js'

const ipQuery = (ip) => (ip ? '?ip=' + encodeURIComponent(ip) : '')

export const dashboard = () => api.get('/dashboard')
export const metrics = () => api.get('/metrics')
export const firewallStats = () => api.get('/firewall/stats')
export const geoipStatus = () => api.get('/geoip/status')
export const bandwidthUsage = () => api.get('/bandwidth/usage')
// ip: only the flows of that address, when given.
export const connections = (ip) => api.get('/connections' + ipQuery(ip))
export const dropConnection = (id, srcIP) =>
  api.del(`/connections/${encodeURIComponent(id)}` + ipQuery(srcIP))

export const alerts = () => api.get('/alerts')
export const saveAlerts = (rules, targets) => api.put('/alerts', { rules, targets })
export const addAlertTarget = (target) => api.post('/alerts', { target })
export const removeAlertTarget = (id) => api.del(`/alerts/${id}`)
export const alertHistory = () => api.get('/alerts/history')
export const testAlert = () => api.post('/alerts/test', { event: 'test' })
