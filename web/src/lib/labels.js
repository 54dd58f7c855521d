// The words a person reads for a stored value, keyed by "table.column" and then by the value.
// The values themselves come from the store (see choices.js); one without words here shows
// as itself.
export const LABELS = {
  'geoip_config.mode': {
    allow: 'Allow list (permit listed, drop rest)',
    block: 'Block list (drop listed, permit rest)',
  },
  'geoip_config.direction': { inbound: 'Inbound only', both: 'Both directions' },
  'dns_rule.match_type': {
    wildcard: 'wildcard (*.example.com)',
    regex: 'regex (/…/)',
    adblock: 'adblock (||example.com^)',
  },
  'dns_client.identifier_type': { ip: 'IP', cidr: 'CIDR / subnet', mac: 'MAC' },
  'threat_ip_rule.kind': { allow: 'allow (escape hatch)' },
}
