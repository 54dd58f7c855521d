// Signing in and out, the signed-in account, two-factor enrolment, and the box's public
// answers (health and version, asked before sign-in too).
import { api } from '../lib/client.js'

const PUBLIC = { allow401: true }

export const health = () => api.get('/health', PUBLIC)
export const version = () => api.get('/version', PUBLIC)
export const login = (body) => api.post('/login', body, PUBLIC)
export const logout = () => api.post('/logout', {}, PUBLIC)
export const me = () => api.get('/me')
export const setupTOTP = (userId) => api.post(`/users/${userId}/totp/setup`, {})
export const enableTOTP = (userId, code) => api.post(`/users/${userId}/totp/enable`, { code })
