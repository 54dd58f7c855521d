// Pure helpers of the DNS filtering screen: display tables, protection cards, live rate,
// capacity estimate and the activity chart.
import { flag } from './lists.js'

// Icons are names of Icon.vue's inline drawings: the box's browser may have no emoji font.
export const CATEGORIES = [
  ['ads', 'ban', 'Ads'],
  ['tracking', 'trend', 'Tracking & Telemetry'],
  ['malware', 'bug', 'Malware & Phishing'],
  ['adult', 'eyeoff', 'Adult'],
  ['gambling', 'dice', 'Gambling'],
  ['social', 'chat', 'Social Media'],
  ['annoyances', 'frown', 'Annoyances'],
  ['ai', 'bot', 'AI Chatbots & Scrapers'],
  ['cryptomining', 'pick', 'Crypto-mining'],
  ['nrd', 'star', 'Newly-Registered Domains'],
  ['iot', 'tv', 'IoT & Smart-TV'],
  ['parental', 'family', 'Parental & Family'],
  ['telemetry', 'building', 'Corporate Telemetry'],
  ['regional', 'globe', 'Regional'],
  ['custom', 'wrench', 'Custom'],
]
const CAT = new Map(CATEGORIES.map(([k, icon, name]) => [k, { icon, name }]))
export const categoryInfo = (key) => CAT.get(key) || { icon: 'shield', name: String(key ?? '') }

export const PROTECTIONS = [
  {
    key: 'ads',
    icon: 'ban',
    label: 'Block ads & trackers',
    desc: 'Ads, tracking and telemetry',
    cats: ['ads', 'tracking'],
  },
  {
    key: 'security',
    icon: 'bug',
    label: 'Block malware & phishing',
    desc: 'Malware, phishing, C2, scams',
    cats: ['malware'],
  },
  {
    key: 'adult',
    icon: 'eyeoff',
    label: 'Block adult content',
    desc: 'NSFW sites (+ safe-search)',
    cats: ['adult'],
    safe: true,
  },
  {
    key: 'social',
    icon: 'chat',
    label: 'Block social media',
    desc: 'Facebook, TikTok, X, …',
    cats: ['social'],
  },
  {
    key: 'kids',
    icon: 'smile',
    label: 'Kids mode',
    desc: 'Adult + social blocked, safe-search + parental on',
    cats: ['adult', 'social'],
    safe: true,
    parental: true,
  },
]

// A card is on when its categories have feeds, all of them enabled, and the switches it sets.
export function protectionOn(card, feeds, config) {
  const mine = feeds.filter((f) => card.cats.includes(f.category))
  if (!mine.length || !mine.every((f) => flag(f.enabled))) return false
  if (card.safe && !flag(config?.safe_search)) return false
  if (card.parental && !flag(config?.parental)) return false
  return true
}

// A card some of whose lists are on, but not all: "3 of 6 lists on" (null when all or none are).
export function protectionMixed(card, feeds) {
  const mine = feeds.filter((f) => card.cats.includes(f.category))
  const on = mine.filter((f) => flag(f.enabled)).length
  return on > 0 && on < mine.length ? `${on} of ${mine.length} lists on` : null
}

// Ad-blocking, wherever the console speaks of it, is the DNS screen's ads & trackers card: ON
// with every ad and tracking list on, partly on with some.
export const AD_BLOCKING = PROTECTIONS.find((c) => c.key === 'ads')
export const adBlockingOn = (feeds) => protectionOn(AD_BLOCKING, feeds, {})
export function adBlockingText(feeds) {
  if (adBlockingOn(feeds)) return 'Protection: ad-blocking ON'
  const mixed = protectionMixed(AD_BLOCKING, feeds)
  return mixed ? `Protection: ad-blocking partly on (${mixed})` : null
}

export function presetBody(card, on) {
  const v = on ? 1 : 0
  return {
    categories: card.cats,
    enabled: v,
    safe_search: card.safe ? v : null,
    parental: card.parental ? v : null,
  }
}

// Feed groups in the display order; unknown categories follow in the order met.
export function groupFeeds(feeds) {
  const groups = new Map(CATEGORIES.map(([k]) => [k, []]))
  for (const f of feeds) {
    const k = f.category ?? ''
    if (!groups.has(k)) groups.set(k, [])
    groups.get(k).push(f)
  }
  return [...groups]
    .filter(([, list]) => list.length)
    .map(([key, list]) => ({ key, ...categoryInfo(key), feeds: list }))
}

export const enabledDomains = (feeds) =>
  feeds.filter((f) => flag(f.enabled)).reduce((s, f) => s + (Number(f.rule_count) || 0), 0)

// Domains the box would hold after switching on a group's disabled feeds.
export function enableAllNeed(loaded, feeds) {
  const extra = feeds
    .filter((f) => !flag(f.enabled))
    .reduce((s, f) => s + (Number(f.rule_count) > 0 ? Number(f.rule_count) : 150000), 0)
  return (Number(loaded) || 0) + Math.round(0.8 * extra)
}

// Queries per second between two polls; a counter that went back (engine restart) reads 0.
export function liveRate(prev, now) {
  if (!prev || !now || now.t <= prev.t) return 0
  const r = (now.queries - prev.queries) / ((now.t - prev.t) / 1000)
  if (!(r > 0)) return 0
  return r < 10 ? Math.round(r * 10) / 10 : Math.round(r)
}

// Line and area paths of one series on the 720 x 160 chart, scaled to max.
export function chartPaths(values, max) {
  const n = values.length
  const m = Math.max(1, max)
  const pts = values.map((v, i) => [(i / (n - 1)) * 720, 160 - (v / m) * 152 - 4])
  const line = pts.map(([x, y], i) => `${i ? 'L' : 'M'}${x.toFixed(1)},${y.toFixed(1)}`).join(' ')
  return { line, area: `${line} L720,160 L0,160 Z` }
}

export const SERVICE_GROUPS = [
  ['streaming', 'tv', 'Streaming'],
  ['social_network', 'chat', 'Social media'],
  ['messenger', 'mail', 'Messaging'],
  ['gaming', 'game', 'Gaming'],
  ['ai', 'bot', 'AI'],
  ['shopping', 'cart', 'Shopping'],
  ['dating', 'heart', 'Dating'],
  ['gambling', 'dice', 'Gambling'],
  ['privacy', 'eye', 'Privacy risk'],
  ['hosting', 'server', 'Hosting'],
  ['cdn', 'globe', 'CDN'],
  ['software', 'disc', 'Software'],
]
export function groupServices(services, filter = '') {
  const q = filter.trim().toLowerCase()
  const names = new Map(SERVICE_GROUPS.map(([k, icon, name]) => [k, { icon, name }]))
  const groups = new Map(SERVICE_GROUPS.map(([k]) => [k, []]))
  for (const s of services) {
    if (
      q &&
      !String(s.name ?? '')
        .toLowerCase()
        .includes(q)
    )
      continue
    const k = s.group || ''
    if (!groups.has(k)) groups.set(k, [])
    groups.get(k).push(s)
  }
  return [...groups]
    .filter(([, l]) => l.length)
    .map(([k, l]) => ({
      key: k,
      name: names.get(k)?.name || k || 'Other',
      icon: names.get(k)?.icon || 'shield',
      services: l.sort((a, b) => String(a.name).localeCompare(String(b.name))),
    }))
}

export const verdictClass = (v) =>
  /block/i.test(v) ? 'danger badge' : /allow|pass/i.test(v) ? 'green' : 'grey'

// What every screen says when AdGuard Home, which answers the LAN's DNS, does not answer the
// box: its figures, query log and pause are unavailable, and nothing can say it filters.
export const ENGINE_DOWN = 'The DNS engine (AdGuard Home) is not reachable'
export const ENGINE_DOWN_HINT =
  'DNS figures, the query log and pause/resume come from it; filtering cannot be confirmed until it answers. Check that AdGuard Home is installed and running, then apply the configuration again.'
export const engineDown = (e) => !!e && (e.status === 502 || e.status === 503)
