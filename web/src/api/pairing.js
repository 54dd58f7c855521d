// Pairing two boxes: a window opened here, a connect to the other box's window, and the
// state of both.
import { api } from '../lib/client.js'

export const openPairing = () => api.post('/vpn/pairing/open', {})
export const connectPairing = (host, code) => api.post('/vpn/pairing/connect', { host, code })
export const pairingStatus = () => api.get('/vpn/pairing/status')
