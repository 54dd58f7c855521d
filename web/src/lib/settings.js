// Pure helpers of the settings screen and the setup guide.
import { asList, flag } from './lists.js'
import { adBlockingOn } from './dns.js'

export const LOCKOUT =
  'Set up two-factor auth on an admin account first.\n\nThis change forces 2FA for every login, but no admin has an authenticator enrolled yet — turning it on now would lock every admin out. Go to Users below → “Set up 2FA”, then try again.'
export const wanQuestion = (port) =>
  'Expose the management interface on the WAN (internet-facing) side?\n\nAnyone who can reach this box’s public IP will be able to reach the login page on port ' +
  port +
  '. Two-factor auth will be forced on. Only do this if you understand the risk and have a strong admin password + 2FA set up.'

export const USERS_UNKNOWN =
  'The accounts are not loaded, so whether an admin has an authenticator enrolled is not known: forcing 2FA now could lock every admin out. Load the Users list below (Retry), then save again.'

// What saving a listener row may do: refuse (it would lock every admin out, or the accounts
// were not read: users undefined), ask first (WAN exposure), or send.
export function listenerCheck(row, users) {
  const on = flag(row.enabled)
  const forcing = on && (row.iface === 'wan' || flag(row.force_2fa))
  if (forcing && users == null) return 'unknown'
  const enrolled = asList(users).some((u) => u.role === 'admin' && flag(u.totp_enabled))
  if (forcing && !enrolled) return 'lockout'
  if (on && row.iface === 'wan') return 'ask-wan'
  return 'send'
}

export const SECRETS_WARNING =
  'This file contains secrets: password hashes, TOTP secrets and the WireGuard private key. Store it like a password.'

// CIDRs loaded for the enabled GeoIP countries (GET /api/geoip/status).
export const geoipLoaded = (status) =>
  asList(status?.countries)
    .filter((c) => flag(c.enabled))
    .reduce((n, c) => n + (Number(c.cidrs) || 0), 0)

// Each item is done only as the box reports it: blocking needs every ad and tracking list on
// and the DNS engine answering (dnsEngine false: it does not), GeoIP needs a loaded list.
export const CHECKLIST = [
  [
    'Enable two-factor auth',
    'Add a TOTP authenticator to your admin login.',
    '/settings',
    (d) => asList(d.users).some((u) => flag(u.totp_enabled)),
  ],
  [
    'Turn on ad/tracker blocking',
    'Enable a DNS blocklist category so trackers are dropped network-wide.',
    '/dns',
    (d) => d.dnsEngine !== false && adBlockingOn(asList(d.feeds)),
  ],
  [
    'Review WAN management exposure',
    'The management interface is reachable from the WAN — restrict it to trusted networks.',
    '/settings',
    (d) => d.mgmt != null && !asList(d.mgmt).some((m) => m.iface === 'wan' && flag(m.enabled)),
  ],
  [
    'Enable an alert',
    'Get notified when something important happens.',
    '/settings',
    (d) => asList(d.alerts?.rules).some((r) => flag(r.enabled)),
  ],
  [
    'Schedule nightly config export',
    'Automatically back up your configuration every night.',
    '/settings',
    (d) => flag(d.integration?.export_enabled),
  ],
  [
    'Consider GeoIP filtering',
    'Drop inbound traffic from regions you never serve.',
    '/filtering',
    (d) => flag(d.geoip?.enabled) && geoipLoaded(d.geoipStatus) > 0,
  ],
]
export const checklist = (data) =>
  CHECKLIST.map(([title, how, to, done]) => ({ title, how, to, done: !!done(data) }))

// Numbers sent as numbers, blanks and zero rates as null.
export const numOrNull = (v) =>
  v === '' || v === null || v === undefined || Number(v) === 0 || !Number.isFinite(Number(v))
    ? null
    : Number(v)
export const capOrNull = (v) =>
  v === '' || v === null || v === undefined || !Number.isFinite(Number(v)) ? null : Number(v)

// Snapshots the box takes for its own passes (a pairing window opening or closing, a feed
// refresh) rather than for an operator's change, known by the reason they carry as label.
export const INTERNAL_PASSES = ['vpn pairing window open', 'vpn pairing window closed', 'feed/geoip refresh']
export const isInternalPass = (s) =>
  s?.kind === 'apply' && INTERNAL_PASSES.includes(String(s?.label ?? '').trim())
// The rows to list: every row when internal passes are shown, else the operator's own.
export const visibleSnapshots = (rows, showInternal) =>
  showInternal ? rows : rows.filter((s) => !isInternalPass(s))
