// ISO 3166-1 alpha-2 codes with short English names, sorted by name with accented initials last.
const CODES = (
  'AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ ' +
  'CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ EC EE EG EH ER ES ET FI FJ FK FM FO FR ' +
  'GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY HK HM HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP ' +
  'KE KG KH KI KM KN KP KR KW KY KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT ' +
  'MU MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PN PR PS PT PW PY QA RE RO RS RU RW ' +
  'SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG ' +
  'UM US UY UZ VA VC VE VG VI VN VU WF WS YE YT ZA ZM ZW'
).split(' ')

// Where the short style differs from the platform's English region names.
const OVERRIDES = {
  GB: 'Britain (UK)',
  KP: 'Korea (North)',
  KR: 'Korea (South)',
  CD: 'Congo (Dem. Rep.)',
  CG: 'Congo (Rep.)',
  AS: 'Samoa (American)',
  SX: 'St Maarten (Dutch)',
  MF: 'St Martin (French)',
  UM: 'US minor outlying islands',
  US: 'United States',
  VG: 'Virgin Islands (UK)',
  VI: 'Virgin Islands (US)',
  BL: 'St Barthelemy',
  KN: 'St Kitts & Nevis',
  LC: 'St Lucia',
  PM: 'St Pierre & Miquelon',
  VC: 'St Vincent',
  SH: 'St Helena',
  CI: "Côte d'Ivoire",
  AX: 'Åland Islands',
  HK: 'Hong Kong',
  MO: 'Macau',
  PS: 'Palestine',
  MM: 'Myanmar (Burma)',
  FM: 'Micronesia',
  TL: 'East Timor',
}
const names =
  typeof Intl.DisplayNames === 'function' ? new Intl.DisplayNames(['en'], { type: 'region' }) : null
const nameOf = (cc) => OVERRIDES[cc] || (names && names.of(cc)) || cc
const plainInitial = (s) => /^[A-Za-z]/.test(s)

export const COUNTRIES = CODES.map((cc) => ({ cc, name: nameOf(cc) })).sort((a, b) => {
  const pa = plainInitial(a.name),
    pb = plainInitial(b.name)
  if (pa !== pb) return pa ? -1 : 1
  return a.name.localeCompare(b.name, 'en')
})
const BY_CODE = new Map(COUNTRIES.map((c) => [c.cc, c.name]))
export const countryName = (cc) => BY_CODE.get(String(cc).toUpperCase()) || cc

export const PRESETS = {
  EU: 'AT BE BG HR CY CZ DK EE FI FR DE GR HU IE IT LV LT LU MT NL PL PT RO SK SI ES SE'.split(' '),
  'Five Eyes': 'US GB CA AU NZ'.split(' '),
}

// Up to 18 countries not yet listed whose code or name contains text.
export function searchCountries(text, listed) {
  const q = String(text || '')
    .trim()
    .toLowerCase()
  if (!q) return []
  const have = new Set(listed.map((c) => String(c).toUpperCase()))
  return COUNTRIES.filter(
    (c) => !have.has(c.cc) && (c.cc.toLowerCase().includes(q) || c.name.toLowerCase().includes(q)),
  ).slice(0, 18)
}

// The dashboard's blocked source countries: at most six, the most first, each with its name
// and its bar's share of the largest. rows: [{cc, count}] as the box gives them.
export function topBlockedCountries(rows) {
  const list = (Array.isArray(rows) ? rows : [])
    .map((r) => ({ cc: String(r?.cc || '').toUpperCase(), count: Number(r?.count) || 0 }))
    .filter((r) => /^[A-Z]{2}$/.test(r.cc) && r.count > 0)
    .sort((a, b) => b.count - a.count || a.cc.localeCompare(b.cc))
    .slice(0, 6)
  const most = list[0]?.count || 1
  return list.map((r) => ({ ...r, name: countryName(r.cc), share: (r.count / most) * 100 }))
}
