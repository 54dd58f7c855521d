// Applying and confirming changes, snapshots and rollback, backup, factory reset and panic.
import { api } from '../lib/client.js'
import { fetchToFile, postText } from '../lib/transfer.js'

export const apply = (reason) => api.post('/apply', { reason })
export const confirm = () => api.post('/confirm', {})
// Asked on the shell's poll: a lapsed session there is not a reason to leave the screen.
export const pendingConfirm = () => api.get('/pending-confirm', { allow401: true })
export const rollback = (snapshotId) => api.post(`/rollback/${snapshotId}`, {})
export const snapshots = (opts) => api.get('/snapshots', opts)
export const takeSnapshot = (label) => api.post('/snapshots', { label })
export const downloadSnapshot = (id) => fetchToFile(`/snapshots/${id}/export`, `snapshot-${id}.json`)
export const backupStatus = () => api.get('/backup/status')
export const downloadBackup = () => api.download('/backup/export', 'corvane-backup.json')
// The file's text goes up exactly as chosen.
export const importBackup = (text) => postText('/backup/import', text)
export const factoryReset = () => api.post('/factory-reset', {})
export const setPanic = (on) => api.post('/panic', { on })
export const promoteBlock = (id) => api.post(`/blocked/${id}/promote`, {})
