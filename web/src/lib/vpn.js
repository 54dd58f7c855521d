// Pure helpers of the VPN screen: handshake state, the identity card's fingerprint text and
// the pairing connect race.
import { parseUTC } from './format.js'

export const NO_RESPONSE =
  'no response from the peer — check the host address and that a pairing window is open on the other box'
export const PAIR_FAILED = 'pairing failed (wrong code, expired window, or overlapping subnet)'
export const PAIR_OK = 'Pairing succeeded — peer added.'

export function connected(peer, now = Date.now()) {
  if (!peer) return false
  if (peer.online !== undefined) return peer.online === true
  const d = parseUTC(peer.last_handshake)
  return !!d && now - d.getTime() < 180000
}

export function fingerprintText(statusPeers, peerRows) {
  if (statusPeers.length === 1) return statusPeers[0].fingerprint || ''
  if (statusPeers.length || peerRows.length) return 'see per-peer values in Peers below'
  return '— (pair a peer to compare)'
}

// POST connect raced against a timer. When the timer wins, the pairing status decides: a peer
// that was not there before means the pairing did finish (the reply was merely slow), so the
// operator is told the truth instead of a time-out.
//   connect(): the request; peersNow(): the status peers; before: the peers seen before.
export async function raceConnect(
  connect,
  peersNow,
  before,
  ms,
  wait = (t) => new Promise((r) => setTimeout(r, t)),
) {
  const req = connect().then(
    (reply) => ({ ok: true, text: (reply && reply.message) || PAIR_OK }),
    (e) => ({ ok: false, text: (e && e.message) || PAIR_FAILED, status: e && e.status }),
  )
  const first = await Promise.race([req, wait(ms).then(() => null)])
  if (first) return first
  let after = null
  try {
    after = await peersNow()
  } catch {
    /* status unreadable: report the time-out */
  }
  const known = new Set((before || []).map((p) => p.pubkey))
  const added = (after || []).find((p) => p && p.pubkey && !known.has(p.pubkey))
  if (added) return { ok: true, text: PAIR_OK, added }
  return { ok: false, text: NO_RESPONSE, timedOut: true }
}

export function secondsLeft(expires, now = Date.now()) {
  const d = parseUTC(expires)
  return d ? Math.max(0, Math.floor((d.getTime() - now) / 1000)) : 0
}
