// The settings that are not tables: SSH, branding, the block page and where logs are kept.
import { api } from '../lib/client.js'

export const ssh = () => api.get('/ssh')
export const setSSH = (body) => api.put('/ssh', body)
export const branding = () => api.get('/settings/branding')
export const setBranding = (body) => api.put('/settings/branding', body)
export const blockPage = () => api.get('/settings/block-page')
export const setBlockPage = (body) => api.put('/settings/block-page', body)
export const logsStorage = () => api.get('/settings/logs-storage')
export const setLogsStorage = (body) => api.put('/settings/logs-storage', body)
