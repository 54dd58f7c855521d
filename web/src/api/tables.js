// The generic tables of the box: a list of rows with create, update and remove, or a single
// row read and replaced whole. One line per table, named as the console speaks of it.
import { api } from '../lib/client.js'

// opts, where given, go to the client unchanged (e.g. { allow401: true } on a poll).
function table(key) {
  const base = '/' + key
  return {
    list: (opts) => api.get(base, opts),
    create: (row) => api.post(base, row),
    update: (id, row) => api.put(`${base}/${id}`, row),
    remove: (id) => api.del(`${base}/${id}`),
  }
}

function single(key) {
  const base = '/' + key
  return {
    get: (opts) => api.get(base, opts),
    put: (row) => api.put(base, row),
  }
}

export const portForwards = table('portforwards')
export const wanIPs = table('wanips')
export const geoipCountries = table('geoip/countries')
export const dnsFeeds = table('dns/feeds')
export const dnsRules = table('dns/rules')
export const dnsClients = table('dns/clients')
export const threatFeeds = table('threat/feeds')
export const threatRules = table('threat/rules')
export const lanSubnets = table('lan/subnets')
export const neverBlock = table('neverblock')
export const blockedIPs = table('blocked')
export const users = table('users')
export const listeners = table('mgmt')
export const vpnPeers = table('vpn/peers')
export const vpnACL = table('vpn/acl')
export const bandwidthCaps = table('bandwidth')
export const logRetention = table('logs/retention')

export const dnsConfig = single('dns/config')
export const geoip = single('geoip')
export const attackProtection = single('attack')
export const system = single('system')
export const lan = single('lan')
export const vpnIdentity = single('vpn/identity')
export const shaping = single('shaping')
export const integration = single('integration')
